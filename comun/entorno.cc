/*
 * Gives the controller its view of the system by forwarding calls to free functions, many of which
 * share the method's name. The object itself holds only the two lock callbacks, the HTTP client
 * made with it and the registry made on first use. References from http() and registro() are valid
 * only while this object lives.
 */
#include "comun/entorno.h"

#include <utility>

#include "comun/ajustes.h"
#include "comun/carpeta_juego.h"
#include "comun/lugares.h"
#include "comun/ocupado.h"
#include "platform/accesos.h"
#include "platform/consola.h"
#include "platform/sistema.h"

namespace tvh {

Entorno::Entorno(std::function<void()> suelta_candado, std::function<void()> retoma_candado)
    : suelta_candado_(std::move(suelta_candado)), retoma_candado_(std::move(retoma_candado)),
      http_(crea_cliente_http()) {}
Entorno::~Entorno() = default;

std::vector<std::string> Entorno::argumentos() {
  const auto& a = argumentos_proceso();
  // The first element is the program's name and is dropped: {"a.exe", "-x"} gives {"-x"}. The
  // empty case is apart because begin() + 1 would then run past the end.
  return a.empty() ? std::vector<std::string>{} : std::vector<std::string>(a.begin() + 1, a.end());
}
// The tvh:: is needed: inside the class the bare name finds the method, which would call itself
// without end.
std::optional<fs::path> Entorno::exe_propio() { return tvh::exe_propio(); }
fs::path Entorno::carpeta_config() { return tvh::carpeta_config(); }
fs::path Entorno::recurso(const std::string& rel) { return tvh::recurso(rel); }
std::optional<std::int64_t> Entorno::espacio_libre(const fs::path& p) { return tvh::espacio_libre(p); }
fs::path Entorno::carpeta_personal() { return tvh::carpeta_personal(); }
std::optional<std::string> Entorno::prueba_escritura(const fs::path& carpeta) {
  return tvh::prueba_escritura(carpeta);
}
bool Entorno::conecta_tcp(const std::string& host, int puerto, double segundos) {
  return tvh::conecta_tcp(host, puerto, segundos);
}
void Entorno::crea_accesos_directos(const fs::path& exe, const std::string& nombre, const std::string& descripcion) {
  tvh::crea_accesos_directos(exe, nombre, descripcion);
}
void Entorno::lanza_separado(const fs::path& programa, const std::vector<std::string>& argumentos_,
                             const fs::path& carpeta) {
  tvh::lanza_separado(programa, argumentos_, carpeta);
}
std::unique_ptr<Proceso> Entorno::lanza_vigilado(const fs::path& programa, const std::vector<std::string>& argumentos_,
                                                 const fs::path& carpeta) {
  return tvh::lanza_vigilado(programa, argumentos_, carpeta);
}
void Entorno::suelta_candado() {
  // Both callbacks default to empty, and calling an empty std::function throws.
  if (suelta_candado_) suelta_candado_();
}
void Entorno::retoma_candado() {
  if (retoma_candado_) retoma_candado_();
}
bool Entorno::candado_tomado() { return alguien_escucha(PUERTO_CANDADO); }
void Entorno::despierto(bool si) { mantiene_despierto(si); }
void Entorno::termina(int codigo) { termina_ya(codigo); }
ClienteHttp& Entorno::http() { return *http_; }
Reloj& Entorno::reloj() { return reloj_sistema(); }

double Entorno::azar() { return azar_sistema(); }
Registro& Entorno::registro() {
  // The lock covers the test and the creation, so two first callers cannot build two registries;
  // it does not cover later use of the returned object. carpeta_config() is virtual and runs under
  // this non-recursive mutex, so an override must not call registro().
  std::lock_guard<std::mutex> g(m_);
  if (!registro_) registro_ = registro_usuario(carpeta_config());
  return *registro_;
}
std::unique_ptr<Proceso> Entorno::inicia_consola(const OrdenConsola& orden) { return tvh::inicia_consola(orden); }
bool Entorno::wow_abierto() { return proceso_en_marcha("Wow.exe"); }
std::map<std::string, std::string> Entorno::entorno_propio() { return tvh::entorno_propio(); }

}  // namespace tvh
