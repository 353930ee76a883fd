#include "comun/configuracion.h"

#include <mutex>

#include "comun/texto_fallo.h"
#include "platform/ficheros.h"
#include "platform/json.h"
#include "platform/sistema.h"

namespace tvh {

namespace {
std::mutex& candado_cfg() {
  static std::mutex m;
  return m;
}
std::mutex& candado_log() {
  static std::mutex m;
  return m;
}
}  // namespace

Json lee_cfg(const fs::path& ruta) {
  try {
    std::string s = lee_fichero(ruta);
    Json j = lee_json(s);
    if (j.is_object()) return j;
  } catch (...) {
  }
  return Json::object();
}

std::string texto_cfg(const Json& cfg) {
  std::string s = cfg.dump(1, ' ', true);
  std::string r;
  r.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

void guarda_cfg(const fs::path& ruta, const Json& cfg, const std::function<void(const std::string&)>& log) {
  try {
    std::string texto = texto_cfg(cfg);
    fs::path tmp = ruta;
    tmp.replace_extension(".tmp");
    std::lock_guard<std::mutex> g(candado_cfg());
    escribe_atomico(ruta, tmp, texto);
  } catch (const std::exception& e) {
    if (log) log("no se pudo guardar la config: " + texto_fallo(e));
  }
}

void escribe_log(const fs::path& ruta, const std::string& t) {
  try {
    std::string linea = hora_local() + " " + t + "\r\n";
    std::lock_guard<std::mutex> g(candado_log());
    anade_fichero(ruta, linea);
  } catch (...) {
  }
}

}  // namespace tvh
