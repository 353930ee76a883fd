#include "comun/configuracion.h"

#include <cstdio>
#include <mutex>
#include <set>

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

std::string una_linea(std::string_view t) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  r.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    // U+0085, U+2028 and U+2029 end a line for some readers too.
    const bool fin_unicode = (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) ||
                             (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
                              (static_cast<unsigned char>(t[i + 2]) == 0xA8 ||
                               static_cast<unsigned char>(t[i + 2]) == 0xA9));
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      r += "\\u00";
      r += kHex[c >> 4];
      r += kHex[c & 15];
    } else if (fin_unicode) {
      const std::size_t n = c == 0xC2 ? 2 : 3;
      r += c == 0xC2 ? "\\u0085" : static_cast<unsigned char>(t[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n - 1;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

void escribe_log(const fs::path& ruta, const std::string& t) {
  try {
    std::string linea = hora_local() + " " + una_linea(t) + "\r\n";
    std::lock_guard<std::mutex> g(candado_log());
    try {
      anade_fichero(ruta, linea);
    } catch (const std::exception& e) {
      static std::set<fs::path> dichos;
      if (dichos.insert(ruta).second) {
        std::fprintf(stderr, "sin registro en '%s': %s\n", una_linea(utf8_de_ruta(ruta)).c_str(),
                     una_linea(texto_fallo(e)).c_str());
        std::fflush(stderr);
      }
    }
  } catch (...) {
  }
}

}  // namespace tvh
