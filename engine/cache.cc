// Digests, the Motor itself and its hash cache.
#include <memory>
#include <set>

#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/json.h"
#include "platform/md5.h"

namespace tvh {

namespace {
constexpr std::size_t kBloque = 4194304;
// Each 4 MiB block is read in pieces that stay in the processor's cache while
// they are hashed; the block stays the unit of progress and of the pause test.
constexpr std::size_t kPieza = 262144;

std::mutex& candado_guardado() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string md5_fichero(const fs::path& p, const Bandera* parar,
                        const std::function<void(std::int64_t)>& avance) {
  Md5 md5;
  Fichero f(p, Fichero::Modo::leer);
  std::unique_ptr<char[]> buf(new char[kPieza]);
  for (;;) {
    std::size_t bloque = 0;
    while (bloque < kBloque) {
      std::size_t n = f.lee(buf.get(), std::min(kPieza, kBloque - bloque));
      if (n == 0) break;
      md5.actualiza(buf.get(), n);
      bloque += n;
    }
    if (bloque == 0) return md5.hex();
    if (avance) avance(static_cast<std::int64_t>(bloque));
    if (parar != nullptr && parar->puesta()) throw Pausado();
  }
}

namespace {
std::string base_de(const Json& m, const std::string& manifest_url) {
  std::string b = resuelve_url(manifest_url, texto_opcional(m, "base_url"));
  if (b.empty() || b.back() != '/') b += '/';
  return b;
}
}  // namespace

Motor::Motor(Json manifest, const std::string& manifest_url, fs::path raiz_, ColaEventos& eventos,
             FuncionLog log_, ServiciosMotor servicios)
    : m(std::move(manifest)),
      raiz(std::move(raiz_)),
      ev(eventos),
      log(std::move(log_)),
      chunk(trozo_de(m)),
      base(base_de(m, manifest_url)),
      cache_ruta(raiz / ".tvh" / "hashes.json"),
      http_(servicios.http),
      tiempo_max_(servicios.tiempo_max),
      ventana_lenta_(servicios.ventana_lenta),
      hilos_verificacion_(servicios.hilos_verificacion),
      reloj_(servicios.reloj != nullptr ? servicios.reloj : &reloj_sistema()) {
  if (chunk <= 0) throw Error("valor no valido para 'chunk' en el manifest");
  if (http_ == nullptr) {
    http_propio_ = crea_cliente_http();
    http_ = http_propio_.get();
  }
  t0 = reloj_->ahora();
  carga_cache();
}

std::string Motor::url(const Json& e) const {
  std::string u = texto_opcional(e, "url");
  if (u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0) return u;
  return base + codifica_ruta(texto_de(e, "path"));
}

void Motor::carga_cache() {
  std::string texto;
  try {
    texto = lee_fichero(cache_ruta);
  } catch (const Error&) {
    return;
  }
  cache = lee_cache(texto, log);
}

std::unordered_map<std::string, Motor::Registro> lee_cache(std::string_view texto, const FuncionLog& log) {
  std::unordered_map<std::string, Motor::Registro> cache;
  // Plain (sorted) JSON objects: the member order of the cache means nothing, and
  // an insertion-ordered object looks every key up linearly while parsing.
  nlohmann::json j;
  try {
    if (anidamiento_json(texto) <= kAnidamientoMaximo) {
      j = nlohmann::json::parse(texto);
    } else {
      // Records of a shape this build does not know are kept as they were read,
      // but one nested past any sane shape is dropped: printed back it would
      // overflow the stack of every later run.
      std::set<std::string> hondos;
      std::string clave;
      auto filtro = [&](int nivel, nlohmann::json::parse_event_t suceso, nlohmann::json& valor) {
        using S = nlohmann::json::parse_event_t;
        if (nivel == 1 && suceso == S::key) clave = valor.get<std::string>();
        if ((suceso == S::object_start || suceso == S::array_start) && nivel >= kAnidamientoMaximo) {
          hondos.insert(clave);
          return false;
        }
        return true;
      };
      j = nlohmann::json::parse(texto, filtro);
      if (j.is_object()) {
        for (const std::string& k : hondos) j.erase(k);
      }
      if (log) log("cache de hashes: " + std::to_string(hondos.size()) + " registro(s) ilegibles descartados");
    }
  } catch (const std::exception& e) {
    if (log && !texto.empty()) log("cache de hashes ilegible, se vuelve a calcular: " + texto_fallo(e));
    return cache;
  }
  if (!j.is_object()) return cache;
  cache.reserve(j.size());
  for (auto& [clave, v] : j.items()) {
    if (v.is_discarded()) continue;
    Motor::Registro r;
    if (v.is_array() && v.size() == 3 && v[0].is_number_integer() && v[1].is_number_integer() &&
        v[2].is_string()) {
      r.tam = v[0].get<std::int64_t>();
      r.mtime_ns = v[1].get<std::int64_t>();
      r.md5 = v[2].get<std::string>();
    } else {
      r.valido = false;
      r.crudo = std::move(v);
    }
    cache.insert_or_assign(clave, std::move(r));
  }
  return cache;
}

std::optional<bool> Motor::cache_ok(const std::string& rel, const fs::path& p, const std::string& md5) {
  Atributos a;
  try {
    a = atributos(p);
  } catch (const Error&) {
    return false;
  }
  return cache_ok(rel, a, md5);
}

std::optional<bool> Motor::cache_ok(const std::string& rel, const Atributos& a, const std::string& md5) const {
  auto it = cache.find(rel);
  if (it != cache.end() && it->second.valido && it->second.tam == a.tam && it->second.mtime_ns == a.mtime_ns) {
    return it->second.md5 == md5;
  }
  return std::nullopt;
}

void Motor::apunta_cache(const std::string& rel, const fs::path& p, const std::string& md5) {
  Atributos a = atributos(p);
  std::lock_guard<std::mutex> g(lock);
  cache.insert_or_assign(rel, Registro{a.tam, a.mtime_ns, md5, true, {}});
}

std::string texto_cache(const std::unordered_map<std::string, Motor::Registro>& cache) {
  std::string texto;
  texto.reserve(cache.size() * 96 + 2);
  texto += '{';
  bool primero = true;
  for (const auto& [clave, r] : cache) {
    if (!primero) texto += ',';
    primero = false;
    texto += Json(clave).dump(-1, ' ', true);
    texto += ':';
    if (r.valido) {
      texto += '[' + std::to_string(r.tam) + ',' + std::to_string(r.mtime_ns) + ',' +
               Json(r.md5).dump(-1, ' ', true) + ']';
    } else {
      texto += r.crudo.dump(-1, ' ', true);
    }
  }
  texto += '}';
  return texto;
}

void Motor::guarda_cache() {
  try {
    // Whole saves are serialised so that one save's rename can never take the
    // temporary file another save is still writing.
    std::lock_guard<std::mutex> g(candado_guardado());
    crea_carpetas(cache_ruta.parent_path());
    std::string texto;
    {
      std::lock_guard<std::mutex> gl(lock);
      texto = texto_cache(cache);
    }
    fs::path tmp = cache_ruta;
    tmp.replace_extension(".tmp");
    escribe_atomico(cache_ruta, tmp, texto);
  } catch (const std::exception& e) {
    log("no se pudo guardar la cache: " + texto_fallo(e));
  }
}

}  // namespace tvh
