// Digests, the Motor itself and the hash cache.
#include "engine/cache.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/md5_par.h"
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

Motor::Motor(std::shared_ptr<const Manifest> manifest, const std::string& manifest_url, fs::path raiz_motor,
             ColaEventos& eventos, FuncionLog log_motor, ServiciosMotor servicios)
    : manifest_(std::move(manifest)),
      m_(*manifest_),
      raiz_(std::move(raiz_motor)),
      ev_(eventos),
      log_(std::move(log_motor)),
      url_manifest_(manifest_url),
      trozo_(m_.trozo()),
      reloj_(servicios.reloj != nullptr ? servicios.reloj : &reloj_sistema()),
      fuentes_(bases_de(m_, manifest_url, log_), *reloj_),
      cache_(raiz_, trozo_, log_),
      http_(servicios.http),
      tiempo_max_(servicios.tiempo_max),
      ventana_lenta_(servicios.ventana_lenta),
      ventana_caudal_(servicios.ventana_caudal),
      hilos_verificacion_(servicios.hilos_verificacion),
      espera_ocupado_max_(servicios.espera_ocupado_max),
      azar_(servicios.azar),
      limite_(std::move(servicios.limite)),
      apartado_(raiz_, log_,
                [this](const std::string& ruta, const std::string& destino) {
                  ev_.pon(ev::Apartado{ruta, destino});
                }),
      partes_(raiz_) {
  if (trozo_ <= 0) throw Error("valor no valido para 'chunk' en el manifest");
  if (http_ == nullptr) {
    http_propio_ = crea_cliente_http();
    http_ = http_propio_.get();
  }
  t0_ = reloj_->ahora();
}

CacheHashes::CacheHashes(const fs::path& raiz, std::int64_t trozo, FuncionLog log)
    : ruta_(raiz / ".tvh" / "hashes.json"), trozo_(trozo), log_(std::move(log)) {}

void CacheHashes::asegura() {
  std::call_once(leida_, [this] { carga(); });
}

TablaCache CacheHashes::registros() {
  asegura();
  std::lock_guard<std::mutex> g(m_);
  return tabla_;
}

void CacheHashes::carga() {
  std::optional<Fichero> f;
  try {
    f.emplace(ruta_, Fichero::Modo::leer);
    // A cache holds a line per file of the manifest, which is capped the same way.
    if (static_cast<std::uint64_t>(f->tam()) > kManifestMaximo) {
      throw Error("ocupa más de " + std::to_string(kManifestMaximo >> 20) + " MiB");
    }
  } catch (const Error& e) {
    // None at all is the first start; anything else unreadable is worth a line.
    if (tipo_de(ruta_) != Tipo::nada && log_) {
      log_(std::string("cache de hashes ilegible, se vuelve a calcular: ") + e.what());
    }
    return;
  }
  tabla_ = lee_cache(*f, log_);
}

std::unique_ptr<Cerrojo> Motor::toma_cerrojo(bool exige) {
  // A check of a folder not made yet has nothing to guard, and must not make it
  // (the player may still choose another).
  if (!exige && !es_carpeta(raiz_)) return nullptr;
  std::unique_ptr<Cerrojo> c;
  const fs::path ruta = raiz_ / ".tvh" / "cerrojo";
  try {
    carpeta_propia(raiz_, log_);
    // A lock file another process holds is a regular file, and is never touched.
    despeja_lateral(".tvh/cerrojo");
    c = Cerrojo::intenta(ruta);
  } catch (const Error& e) {
    // A folder nothing can be written to cannot be written by another installer
    // either: a check there goes on and says what it found.
    if (exige) {
      throw Error(std::string(e.what()) + "; comprueba que se puede escribir en '" + utf8_de_ruta(ruta) +
                  "' (bórralo si no es un archivo) y vuelve a intentarlo");
    }
    log_(std::string("sin cerrojo de la carpeta de instalación: ") + e.what());
    return nullptr;
  }
  if (!c) throw Error("otro programa está instalando en esta carpeta");
  return c;
}

fs::path carpeta_propia(const fs::path& raiz, const FuncionLog& log) {
  fs::path c = raiz / ".tvh";
  const Tipo t = tipo_de(c);
  if (t == Tipo::carpeta) return c;
  if (t != Tipo::nada) {
    // Written through, a link would take the cache and the lock elsewhere; a file
    // there would keep the cache from ever being saved.
    borra_todo(c);
    if (log) log("'.tvh' no era una carpeta: se quita y se crea la carpeta");
  }
  crea_carpetas(c);
  return c;
}

namespace {

// Reads a hash cache's text straight into records, without building the whole
// document first: a client's cache holds a record per file, and building a Motor
// (which loads it) comes before every check. Only a record of a shape this build
// does not know is built as a document, to be written back as read.
class LectorCache {
 public:
  using J = nlohmann::json;

  explicit LectorCache(TablaCache& cache) : cache_(cache) {}

  // Keys of records nested past any sane shape: printed back they would overflow
  // the stack of every later run, so they are dropped.
  const std::set<std::string>& hondos() const { return hondos_; }

  bool null() { return valor(J()); }
  bool boolean(bool v) { return valor(J(v)); }
  bool number_integer(std::int64_t v) { return entero(v, false); }
  bool number_unsigned(std::uint64_t v) { return entero(static_cast<std::int64_t>(v), true); }
  bool number_float(double v, const std::string&) { return valor(J(v)); }
  bool string(std::string& v) {
    if (modo_ == Modo::terna && (elementos_ == 2 || elementos_ == 4)) {
      (elementos_ == 2 ? registro_.md5 : registro_.trozos) = std::move(v);
      ++elementos_;
      return true;
    }
    return valor(J(std::move(v)));
  }
  bool binary(J::binary_t& v) { return valor(J(std::move(v))); }
  bool key(std::string& k) {
    (profundidad_ == 1 ? clave_ : clave_interna_) = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return abre(true); }
  bool start_array(std::size_t) { return abre(false); }
  bool end_object() { return cierra(); }
  bool end_array() { return cierra(); }
  // The caller reports it as it reports any unreadable cache.
  bool parse_error(std::size_t, const std::string&, const J::exception& e) {
    if (const auto* pe = dynamic_cast<const J::parse_error*>(&e)) throw J::parse_error(*pe);
    throw std::runtime_error(e.what());
  }

 private:
  // fuera: between records; terna: inside an array that may still be the usual
  // [size, time, digest]; documento: building a record of another shape;
  // saltando: inside a record nested too deep.
  enum class Modo { fuera, terna, documento, saltando };

  bool en_registro() const { return es_objeto_ && profundidad_ >= 1; }

  bool entero(std::int64_t v, bool sin_signo) {
    if (modo_ == Modo::terna && (elementos_ < 2 || elementos_ == 3)) {
      (elementos_ == 0 ? registro_.tam : elementos_ == 1 ? registro_.mtime_ns : registro_.trozo) = v;
      sin_signo_[elementos_ == 3 ? 2 : elementos_] = sin_signo;
      ++elementos_;
      return true;
    }
    return valor(sin_signo ? J(static_cast<std::uint64_t>(v)) : J(v));
  }

  // [size, time, digest] or [size, time, digest, chunk, chunk digests], the
  // latter with whole digests of a positive chunk size.
  bool es_registro() const {
    if (elementos_ == 3) return true;
    if (elementos_ != 5 || registro_.trozo <= 0 || registro_.trozos.empty() || registro_.trozos.size() % 32 != 0) {
      return false;
    }
    return std::all_of(registro_.trozos.begin(), registro_.trozos.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }

  bool valor(J v) {
    if (!en_registro() || modo_ == Modo::saltando) return true;
    if (modo_ == Modo::terna) a_documento();
    if (profundidad_ == 1) {
      RegistroCache r;
      r.valido = false;
      r.crudo = std::move(v);
      cache_.insert_or_assign(clave_, std::move(r));
    } else {
      sitio(std::move(v));
    }
    return true;
  }

  bool abre(bool objeto) {
    const int nivel = profundidad_++;
    if (nivel == 0) {
      es_objeto_ = objeto;
      return true;
    }
    if (!es_objeto_ || modo_ == Modo::saltando) return true;
    if (modo_ == Modo::terna) a_documento();
    if (nivel >= kAnidamientoMaximo) {
      hondos_.insert(clave_);
      pila_.clear();
      modo_ = Modo::saltando;
      return true;
    }
    if (nivel == 1) {
      registro_ = RegistroCache{};
      if (!objeto) {
        modo_ = Modo::terna;
        elementos_ = 0;
        return true;
      }
      registro_.valido = false;
      modo_ = Modo::documento;
    }
    pila_.push_back(sitio(objeto ? J::object() : J::array()));
    return true;
  }

  bool cierra() {
    const int nivel = --profundidad_;
    if (nivel == 0 || !es_objeto_) return true;
    if (modo_ == Modo::terna) {
      if (!es_registro()) a_documento();
    } else if (modo_ == Modo::documento) {
      pila_.pop_back();
    }
    if (nivel == 1) {
      if (modo_ != Modo::saltando) cache_.insert_or_assign(clave_, std::move(registro_));
      pila_.clear();
      modo_ = Modo::fuera;
    }
    return true;
  }

  // The array read so far as a document, once it turns out not to be a record.
  void a_documento() {
    J crudo = J::array();
    auto numero = [&](std::int64_t v, bool sin_signo) {
      crudo.push_back(sin_signo ? J(static_cast<std::uint64_t>(v)) : J(v));
    };
    if (elementos_ > 0) numero(registro_.tam, sin_signo_[0]);
    if (elementos_ > 1) numero(registro_.mtime_ns, sin_signo_[1]);
    if (elementos_ > 2) crudo.push_back(J(std::move(registro_.md5)));
    if (elementos_ > 3) numero(registro_.trozo, sin_signo_[2]);
    if (elementos_ > 4) crudo.push_back(J(std::move(registro_.trozos)));
    registro_ = RegistroCache{};
    registro_.valido = false;
    registro_.crudo = std::move(crudo);
    pila_.assign(1, &registro_.crudo);
    modo_ = Modo::documento;
  }

  // Where a value goes in the record being built, as nlohmann's own reader puts it.
  J* sitio(J v) {
    if (pila_.empty()) {
      registro_.crudo = std::move(v);
      return &registro_.crudo;
    }
    J& dentro = *pila_.back();
    if (dentro.is_array()) {
      dentro.push_back(std::move(v));
      return &dentro.back();
    }
    J& r = dentro[clave_interna_];
    r = std::move(v);
    return &r;
  }

  TablaCache& cache_;
  int profundidad_ = 0;
  bool es_objeto_ = false;
  Modo modo_ = Modo::fuera;
  std::string clave_;
  std::string clave_interna_;
  RegistroCache registro_;
  int elementos_ = 0;
  bool sin_signo_[3] = {false, false, false};
  std::vector<J*> pila_;
  std::set<std::string> hondos_;
};

}  // namespace

namespace {

// A file's bytes one at a time, read in blocks: the parser walks a cache file of
// tens of megabytes without the whole text ever beside the records it makes.
// Stops with Error past `maximo` bytes (the file may grow while it is read).
class BytesDeFichero {
 public:
  BytesDeFichero(Fichero& f, std::int64_t maximo) : f_(f), maximo_(maximo) {}
  // The next byte, or -1 at the end.
  int siguiente() {
    if (pos_ == fin_) {
      fin_ = f_.lee(buf_.get(), kBloque);
      pos_ = 0;
      leidos_ += static_cast<std::int64_t>(fin_);
      if (leidos_ > maximo_) throw Error("cache de hashes de más de " + std::to_string(maximo_ >> 20) + " MiB");
      if (fin_ == 0) return -1;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

 private:
  static constexpr std::size_t kBloque = 262144;
  Fichero& f_;
  const std::int64_t maximo_;
  std::unique_ptr<char[]> buf_{new char[kBloque]};
  std::size_t pos_ = 0;
  std::size_t fin_ = 0;
  std::int64_t leidos_ = 0;
};

// An input iterator over BytesDeFichero, as the JSON parser takes one; the
// default one is the end.
class IteradorBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  IteradorBytes() = default;
  explicit IteradorBytes(BytesDeFichero& b) : b_(&b) { avanza(); }
  const char& operator*() const { return c_; }
  IteradorBytes& operator++() {
    avanza();
    return *this;
  }
  IteradorBytes operator++(int) {
    IteradorBytes antes = *this;
    avanza();
    return antes;
  }
  friend bool operator==(const IteradorBytes& a, const IteradorBytes& b) { return (a.b_ == nullptr) == (b.b_ == nullptr); }
  friend bool operator!=(const IteradorBytes& a, const IteradorBytes& b) { return !(a == b); }

 private:
  void avanza() {
    const int v = b_->siguiente();
    if (v < 0) {
      b_ = nullptr;
    } else {
      c_ = static_cast<char>(v);
    }
  }
  BytesDeFichero* b_ = nullptr;
  char c_ = 0;
};

// The records of the text in [inicio, fin), `tam` bytes or about.
template <typename Iterador>
TablaCache lee_registros(Iterador inicio, Iterador fin, std::int64_t tam, const FuncionLog& log) {
  TablaCache cache;
  // About one record per 90 bytes of text, of which the path is less than half:
  // the table is sized once.
  cache.reserve(static_cast<std::size_t>(tam / 90), static_cast<std::size_t>(tam / 2));
  LectorCache lector(cache);
  try {
    nlohmann::json::sax_parse(inicio, fin, &lector);
  } catch (const std::exception& e) {
    if (log && tam > 0) log("cache de hashes ilegible, se vuelve a calcular: " + texto_fallo(e));
    return {};
  }
  if (!lector.hondos().empty()) {
    cache.erase(lector.hondos());
    if (log) log("cache de hashes: " + std::to_string(lector.hondos().size()) + " registro(s) ilegibles descartados");
  }
  return cache;
}

}  // namespace

TablaCache lee_cache(std::string_view texto, const FuncionLog& log) {
  return lee_registros(texto.begin(), texto.end(), static_cast<std::int64_t>(texto.size()), log);
}

TablaCache lee_cache(Fichero& f, const FuncionLog& log) {
  const std::int64_t tam = f.tam();
  BytesDeFichero bytes(f, static_cast<std::int64_t>(kManifestMaximo));
  return lee_registros(IteradorBytes(bytes), IteradorBytes(), tam, log);
}

std::optional<bool> CacheHashes::ok(std::string_view rel, const fs::path& p, const std::string& md5) {
  Atributos a;
  try {
    a = atributos(p);
  } catch (const Error&) {
    return false;
  }
  return ok(rel, a, md5);
}

std::pair<std::string, std::string> md5_y_trozos(const fs::path& p, std::int64_t trozo, const Bandera* parar,
                                                 const std::function<void(std::int64_t)>& avance) {
  Md5Valor total, parte;
  std::string trozos;
  std::int64_t en_trozo = 0;
  Fichero f(p, Fichero::Modo::leer);
  std::unique_ptr<char[]> buf(new char[kPieza]);
  for (;;) {
    std::size_t bloque = 0;
    while (bloque < kBloque) {
      std::size_t n = f.lee(buf.get(), std::min(kPieza, kBloque - bloque));
      if (n == 0) break;
      for (std::size_t hecho = 0; hecho < n;) {
        const auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - hecho), trozo - en_trozo));
        actualiza_par(total, parte, buf.get() + hecho, k);
        hecho += k;
        en_trozo += static_cast<std::int64_t>(k);
        if (en_trozo == trozo) {
          trozos += parte.hex();
          parte = Md5Valor{};
          en_trozo = 0;
        }
      }
      bloque += n;
    }
    if (bloque == 0) {
      if (en_trozo > 0) trozos += parte.hex();
      return {total.hex(), std::move(trozos)};
    }
    if (avance) avance(static_cast<std::int64_t>(bloque));
    if (parar != nullptr && parar->puesta()) throw Pausado();
  }
}

std::string hex_de_trozos(std::span<const Resumen> trozos) {
  std::string r;
  r.reserve(32 * trozos.size());
  for (const Resumen& t : trozos) r += t.hex();
  return r;
}

std::optional<bool> CacheHashes::ok(const Entrada& e, const Atributos& a) {
  asegura();
  std::lock_guard<std::mutex> g(m_);
  const auto r = tabla_.mira(e.ruta);
  if (!r || !r->valido() || r->tam() != a.tam || r->mtime_ns() != a.mtime_ns) return std::nullopt;
  if (!r->md5_vacio()) return r->md5_es(e.md5);
  // Proven by its chunks alone: it answers only for this chunk list.
  if (!e.trozos.empty() && r->trozo() == trozo_ && r->trozos() == hex_de_trozos(e.trozos)) return true;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> CacheHashes::trozos(std::string_view rel, const Atributos& a) {
  asegura();
  std::lock_guard<std::mutex> g(m_);
  const auto r = tabla_.mira(rel);
  if (!r || !r->valido() || r->tam() != a.tam || r->mtime_ns() != a.mtime_ns || r->trozo() != trozo_ ||
      r->trozos_vacios()) {
    return std::nullopt;
  }
  return std::make_pair(r->trozos(), r->md5());
}

std::optional<bool> CacheHashes::ok(std::string_view rel, const Atributos& a, const std::string& md5) {
  asegura();
  std::lock_guard<std::mutex> g(m_);
  const auto r = tabla_.mira(rel);
  if (r && r->valido() && r->tam() == a.tam && r->mtime_ns() == a.mtime_ns) return r->md5_es(md5);
  return std::nullopt;
}

std::optional<std::string> CacheHashes::md5_de(std::string_view rel) {
  asegura();
  std::lock_guard<std::mutex> g(m_);
  const auto r = tabla_.mira(rel);
  if (!r || !r->valido()) return std::nullopt;
  return r->md5();
}

std::vector<std::string> CacheHashes::con_bytes(std::int64_t tam, const std::string& md5, std::string_view excepto) {
  asegura();
  std::vector<std::string> quien;
  std::lock_guard<std::mutex> g(m_);
  for (std::size_t i = 0; i < tabla_.size(); ++i) {
    const TablaCache::Vista r = tabla_.en(i);
    if (r.valido() && r.tam() == tam && r.md5_es(md5) && r.clave() != excepto) quien.emplace_back(r.clave());
  }
  return quien;
}

void CacheHashes::apunta(const std::string& rel, const fs::path& p, const std::string& md5, std::string trozos) {
  apunta(rel, atributos(p), md5, std::move(trozos));
}

void CacheHashes::apunta(const std::string& rel, const Atributos& a, const std::string& md5, std::string trozos) {
  asegura();
  std::lock_guard<std::mutex> g(m_);
  const std::int64_t trozo = trozos.empty() ? 0 : trozo_;
  tabla_.insert_or_assign(rel, RegistroCache{a.tam, a.mtime_ns, md5, true, {}, trozo, std::move(trozos)});
}

namespace {
// A JSON string in pure ASCII; the common text (a path or a digest of printable
// ASCII) is copied as it is.
void anade_texto_json(std::string& texto, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      texto += Json(std::string(s)).dump(-1, ' ', true);
      return;
    }
  }
  texto += '"';
  texto += s;
  texto += '"';
}
}  // namespace

void escribe_cache(const TablaCache& cache, const std::function<void(std::string_view)>& sale) {
  // In the order of the paths, which is the order of a published manifest: read
  // back, the records then lie in memory in the order a check looks them up.
  std::vector<std::size_t> orden(cache.size());
  for (std::size_t i = 0; i < orden.size(); ++i) orden[i] = i;
  std::sort(orden.begin(), orden.end(),
            [&](std::size_t a, std::size_t b) { return cache.en(a).clave() < cache.en(b).clave(); });
  // In pieces: a whole client's text is tens of megabytes, held beside the records.
  constexpr std::size_t kPieza = std::size_t{1} << 20;
  std::string texto;
  texto.reserve(kPieza + 4096);
  texto += '{';
  bool primero = true;
  for (const std::size_t i : orden) {
    const TablaCache::Vista v = cache.en(i);
    if (!primero) texto += ',';
    primero = false;
    anade_texto_json(texto, v.clave());
    texto += ':';
    // Each record is written from a copy of its own: a few short strings at a time.
    const RegistroCache r = v.registro();
    if (r.valido) {
      texto += '[';
      texto += std::to_string(r.tam);
      texto += ',';
      texto += std::to_string(r.mtime_ns);
      texto += ',';
      anade_texto_json(texto, r.md5);
      if (!r.trozos.empty()) {
        texto += ',';
        texto += std::to_string(r.trozo);
        texto += ',';
        anade_texto_json(texto, r.trozos);
      }
      texto += ']';
    } else {
      texto += r.crudo.dump(-1, ' ', true);
    }
    if (texto.size() >= kPieza) {
      sale(texto);
      texto.clear();
    }
  }
  texto += '}';
  sale(texto);
}

std::string texto_cache(const TablaCache& cache) {
  std::string texto;
  escribe_cache(cache, [&](std::string_view pieza) { texto += pieza; });
  return texto;
}

void CacheHashes::guarda(const std::function<void()>& prepara) {
  // Saving before the file was read would write an empty cache over it.
  asegura();
  try {
    std::lock_guard<std::mutex> g(candado_guardado());
    if (prepara) prepara();
    fs::path tmp = ruta_;
    tmp.replace_extension(".tmp");
    {
      Fichero f(tmp, Fichero::Modo::crear);
      std::int64_t escrito = 0;
      {
        std::lock_guard<std::mutex> gl(m_);
        escribe_cache(tabla_, [&](std::string_view pieza) {
          f.escribe_en(escrito, pieza.data(), pieza.size());
          escrito += static_cast<std::int64_t>(pieza.size());
        });
      }
      // Committed before the rename (and outside the lock, which the workers
      // share): a cut must find the old cache or this one, never a name with no
      // bytes behind it, which would have every file hashed again.
      f.confirma();
      f.cierra();
    }
    reemplaza(tmp, ruta_);
  } catch (const std::exception& e) {
    if (log_) log_("no se pudo guardar la cache: " + texto_fallo(e));
  }
}

void Motor::guarda_cache() {
  cache_.guarda([this] {
    carpeta_propia(raiz_, log_);
    despeja_lateral(".tvh/hashes.json");
    despeja_lateral(".tvh/hashes.tmp");
  });
}

}  // namespace tvh
