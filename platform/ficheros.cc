// What every platform builds the same way on its own Fichero and reemplaza.
#include "platform/ficheros.h"

#include "platform/error.h"
#include "platform/vigia_ficheros.h"

namespace tvh {

namespace detalle {
std::atomic<ObservadorFicheros*> observador_ficheros{nullptr};
thread_local int vigias_abiertos = 0;
}  // namespace detalle

void observa_ficheros(ObservadorFicheros* o) { detalle::observador_ficheros.store(o, std::memory_order_release); }

namespace {

std::string lee_entero(const fs::path& p, std::size_t maximo, Fichero::Modo modo) {
  Fichero f(p, modo);
  auto demasiado = [&] {
    return Error("no se pudo leer '" + utf8_de_ruta(p) + "': ocupa más de " + texto_limite(maximo));
  };
  if (static_cast<std::uint64_t>(f.tam()) > maximo) throw demasiado();
  std::string s;
  // Its length now, in one allocation: growing by doubling would hold twice a
  // large file for a moment.
  s.reserve(static_cast<std::size_t>(f.tam()));
  char buf[65536];
  // The length is checked again as it is read: the file may grow meanwhile.
  for (std::size_t n; (n = f.lee(buf, sizeof buf)) > 0;) {
    if (s.size() + n > maximo) throw demasiado();
    s.append(buf, n);
  }
  return s;
}

}  // namespace

std::string lee_fichero(const fs::path& p, std::size_t maximo) { return lee_entero(p, maximo, Fichero::Modo::leer); }

std::string lee_fichero_propio(const fs::path& p, std::size_t maximo) {
  return lee_entero(p, maximo, Fichero::Modo::leer_propio);
}

void escribe_fichero(const fs::path& p, std::string_view datos, bool confirmar) {
  Fichero f(p, Fichero::Modo::crear);
  f.escribe_en(0, datos.data(), datos.size());
  if (confirmar) f.confirma();
  f.cierra();
}

void copia_fichero(const fs::path& origen, const fs::path& destino) {
  Fichero de(origen, Fichero::Modo::leer);
  Fichero a(destino, Fichero::Modo::crear);
  std::string buf(std::size_t{1} << 20, '\0');
  std::int64_t en = 0;
  for (std::size_t n; (n = de.lee(buf.data(), buf.size())) > 0; en += static_cast<std::int64_t>(n)) {
    a.escribe_en(en, buf.data(), n);
  }
  a.confirma();
  a.cierra();
}

void escribe_atomico(const fs::path& destino, const fs::path& temporal, std::string_view datos,
                     bool confirmar) {
  escribe_fichero(temporal, datos, confirmar);
  reemplaza(temporal, destino);
}

}  // namespace tvh
