/*
 * Keeps the launcher's settings as one JSON object in memory, loaded when the object is built, and
 * appends lines to the launcher's log. Typed getters look a key up under the object's lock and
 * fall back to a default when the value has the wrong type; setters go through pon, which changes
 * the map and writes the whole file again. The file is not read again after loading, so a later
 * edit made outside is lost at the next successful save.
 */
#include "comun/configuracion.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>

#include "comun/ocupado.h"
#include "comun/texto_fallo.h"
#include "platform/ficheros.h"
#include "platform/json.h"
#include "platform/sistema.h"

namespace tvh {

namespace {
// Shared by the whole process, not held per object: two savers of one path would also share its
// .tmp file.
std::mutex& candado_cfg() {
  static std::mutex m;
  return m;
}
std::mutex& candado_log() {
  static std::mutex m;
  return m;
}
}  // namespace

Json lee_cfg(const fs::path& ruta, const std::function<void(const std::string&)>& log) {
  std::string por_que;
  try {
    std::string s = lee_fichero(ruta);
    Json j = lee_json(s);
    if (j.is_object()) return j;
    por_que = "no es un objeto JSON";
  } catch (const std::exception& e) {
    // No file yet is the first start, not a fault.
    if (tipo_de(ruta) == Tipo::nada) return Json::object();
    por_que = texto_fallo(e);
  }
  if (log) log("config ilegible, se usan los valores por defecto: " + por_que);
  return Json::object();
}

Json lee_cfg(const fs::path& ruta) { return lee_cfg(ruta, {}); }

std::string texto_cfg(const Json& cfg) {
  std::string s = cfg.dump(1, ' ', true);
  std::string r;
  r.reserve(s.size() + s.size() / 16);
  // dump escapes line breaks inside strings, so each raw line feed met here is layout and gains
  // its CR.
  for (char c : s) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

void guarda_cfg(const fs::path& ruta, const Json& cfg, const std::function<void(const std::string&)>& log) {
  try {
    // dump throws on a string that is not valid UTF-8; building the text first means such a
    // failure is logged with the file on disk untouched.
    std::string texto = texto_cfg(cfg);
    fs::path tmp = ruta;
    tmp.replace_extension(".tmp");
    std::lock_guard<std::mutex> g(candado_cfg());
    // Committed before the rename: a cut leaves these settings or the previous ones.
    escribe_atomico(ruta, tmp, texto, true);
  } catch (const std::exception& e) {
    if (log) log("no se pudo guardar la config: " + texto_fallo(e));
  }
}

// cfg_ is read through the members, as the parameters have been moved from; this relies on ruta_
// and log_ being declared before cfg_.
Configuracion::Configuracion(fs::path ruta, FuncionLog log)
    : ruta_(std::move(ruta)), log_(std::move(log)), cfg_(lee_cfg(ruta_, log_)) {}

std::string Configuracion::texto(const char* clave, bool vacio_vale) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = cfg_.find(clave);
  if (it == cfg_.end() || !it->is_string()) return {};
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() && !vacio_vale ? std::string() : s;
}

double Configuracion::numero(const char* clave, double defecto) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = cfg_.find(clave);
  // The negated >= refuses NaN along with negatives.
  if (it == cfg_.end() || !it->is_number() || !(it->get<double>() >= 0)) return defecto;
  return it->get<double>();
}

// Two locks, taken in this order: m_guarda_ covers the whole save, m_ only the change and the
// copy, so getters do not wait for the disk. The new value stays in memory even when the save
// fails, since guarda_cfg only logs.
void Configuracion::pon(const char* clave, Json valor) {
  // The copy is taken once the previous save is over: the last save to finish is
  // always of the latest map.
  std::lock_guard<std::mutex> guarda(m_guarda_);
  Json copia;
  {
    std::lock_guard<std::mutex> g(m_);
    cfg_[clave] = std::move(valor);
    copia = cfg_;
  }
  guarda_cfg(ruta_, copia, log_);
}

std::optional<fs::path> Configuracion::carpeta() const {
  const std::string s = texto("install_dir", false);
  if (s.empty()) return std::nullopt;
  return ruta_de_utf8(s);
}

void Configuracion::pon_carpeta(const fs::path& carpeta) { pon("install_dir", utf8_de_ruta(carpeta)); }

std::string Configuracion::servidor() const { return texto("server_host", false); }

void Configuracion::pon_servidor(const std::string& host) { pon("server_host", host); }

std::string Configuracion::url_manifest() const { return texto("manifest_url", true); }

bool Configuracion::burralis_aceptado() const {
  std::lock_guard<std::mutex> g(m_);
  auto it = cfg_.find("burralis_acepto");
  return it != cfg_.end() && it->is_boolean() && it->get<bool>();
}

void Configuracion::pon_burralis_aceptado(bool si) { pon("burralis_acepto", si); }

std::int64_t Configuracion::serie_manifest() const {
  std::lock_guard<std::mutex> g(m_);
  auto it = cfg_.find("serie_manifest");
  // What is not a count reads as none seen: the signature still holds. Read from
  // the file a count is unsigned; stored in this run, signed.
  if (it == cfg_.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    // 9223372036854775808, one past INT64_MAX, reads as 0 instead of turning negative.
    return it->get<std::uint64_t>() <= std::uint64_t{INT64_MAX} ? it->get<std::int64_t>() : 0;
  }
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

void Configuracion::pon_serie_manifest(std::int64_t serie) { pon("serie_manifest", serie); }

std::string Configuracion::lanzador_fallido() const { return texto("lanzador_fallido", true); }

void Configuracion::pon_lanzador_fallido(const std::string& md5) { pon("lanzador_fallido", md5); }

std::string Configuracion::acceso_exe() const { return texto("acceso_exe", true); }

void Configuracion::pon_acceso_exe(const std::string& exe) { pon("acceso_exe", exe); }

// The cap comes before the cast, since a double too large for int has no defined conversion: 200
// gives 64, 2.7 gives 2.
int Configuracion::hilos_verificacion() const {
  // More hashing threads than a machine could use only cost memory.
  return static_cast<int>(std::min(64.0, numero("hilos_verificacion", 0)));
}

// The fraction is dropped, so 1500.9 gives 1500; the 9e18 test keeps the cast inside the int64
// range.
std::int64_t Configuracion::limite_descarga_kib() const {
  const double kib = numero("limite_descarga_kib", 0);
  // Beyond any limit that could be told apart from none.
  return kib >= 9e18 ? INT64_MAX : static_cast<std::int64_t>(kib);
}

void Configuracion::pon_limite_descarga_kib(std::int64_t kib) { pon("limite_descarga_kib", std::max<std::int64_t>(kib, 0)); }

double Configuracion::segundos_servidor_ocupado() const {
  // The default is in seconds and the setting in minutes, so the default is divided before the
  // common factor: a setting of 5 gives 300.
  return 60 * numero("minutos_servidor_ocupado", kOcupadoDesatendidoDefecto / 60);
}

Json Configuracion::mapa() const {
  std::lock_guard<std::mutex> g(m_);
  return cfg_;
}

std::string una_linea(std::string_view t) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  r.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative, pass the < 0x20 test and index
    // kHex out of range.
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
      // Guarded by the log lock. insert reports true just the first time for a path, so later
      // failures on it stay silent until the process ends.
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
