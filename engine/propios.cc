/*
 * Moves aside what stands in the way under the install folder, and decides which side files there
 * can be proven the launcher's own. The main proof is a register of names with their volume and
 * file id, held as a map and appended line by line to `.tvh/partes`, until `conserva` rewrites the
 * file from the map. `lateral_propio` asks that register first, then falls back on the state file
 * beside a `.part`. An Error while reading or writing the register is swallowed; one while moving
 * something aside reaches the caller.
 */
#include "engine/propios.h"

#include <algorithm>
#include <charconv>

#include "comun/texto_fallo.h"
#include "engine/motor.h"
#include "engine/rutas.h"
#include "engine/trozos.h"
#include "platform/error.h"
#include "platform/sistema.h"

namespace tvh {

namespace {

// A name with `/` between its parts, as a path below `raiz`.
fs::path bajo(const fs::path& raiz, const std::string& rel) { return raiz / ruta_de_utf8(rel); }

// "2025-03-01_18-04-09": a name every file system takes, in the order of time.
std::string nombre_de_fecha() {
  std::string f = hora_local();
  std::replace(f.begin(), f.end(), ' ', '_');
  std::replace(f.begin(), f.end(), ':', '-');
  return f;
}

// `.tvh/apartado` as a folder of its own: a link there would take what is moved
// aside wherever it points.
fs::path carpeta_de_apartados(const fs::path& raiz, const FuncionLog& log) {
  const fs::path c = carpeta_propia(raiz, log) / "apartado";
  const Tipo t = tipo_de(c);
  if (t == Tipo::carpeta) return c;
  if (t != Tipo::nada) {
    borra_todo(c);
    if (log) log("'.tvh/apartado' no era una carpeta: se quita y se crea la carpeta");
  }
  crea_carpetas(c);
  return c;
}

constexpr const char* kQueHacer = "muévelo tú a otro sitio y vuelve a intentarlo";

}  // namespace

Apartado::Apartado(fs::path raiz, FuncionLog log, Aviso aviso)
    : raiz_(std::move(raiz)), log_(std::move(log)), aviso_(std::move(aviso)) {}

// Returns the new path, relative to the root. The lock spans choosing a free name and the move
// itself, so two threads cannot settle on the same destination; the closing log line and the
// notice come after it is released.
std::string Apartado::aparta(const std::string& rel, const std::string& por_que) {
  std::string destino;
  {
    std::lock_guard<std::mutex> g(m_);
    bool otro_disco = false;
    try {
      if (carpeta_.empty()) {
        // One folder per job, never one that stood there before it.
        const fs::path base = carpeta_de_apartados(raiz_, log_);
        const std::string fecha = nombre_de_fecha();
        for (int n = 1;; ++n) {
          // With "2025-03-01_18-04-09" already taken, the next try is "2025-03-01_18-04-09-2".
          const std::string nombre = n == 1 ? fecha : fecha + "-" + std::to_string(n);
          if (tipo_de(base / nombre) != Tipo::nada) continue;
          crea_carpetas(base / nombre);
          // Looked at again after creating it: `carpeta_` is set only once a real folder stands
          // there, so a failure before that leaves it empty and the next call starts over.
          if (tipo_de(base / nombre) != Tipo::carpeta) continue;
          carpeta_ = ".tvh/apartado/" + nombre;
          break;
        }
      }
      destino = carpeta_ + "/" + rel;
      // The same name may be set aside twice in one job: "data/a.txt" then becomes "data/a.txt
      // (2)", the number going after the extension.
      for (int n = 2; tipo_de(bajo(raiz_, destino)) != Tipo::nada; ++n) {
        destino = carpeta_ + "/" + rel + " (" + std::to_string(n) + ")";
      }
      crea_carpetas(bajo(raiz_, destino).parent_path());
      if (!traslada(bajo(raiz_, rel), bajo(raiz_, destino))) {
        otro_disco = true;
        throw Error("no se puede apartar '" + rel + "' a " + carpeta_ +
                    ": está en otro disco, tras un enlace de la carpeta de instalación; " + kQueHacer);
      }
    } catch (const Error& e) {
      // This text already names the file and what to do, so it passes unwrapped.
      if (otro_disco) throw;
      throw Error("no se puede apartar '" + rel + "' (" + texto_fallo(e) + "); " + kQueHacer);
    }
  }
  if (log_) log_("se aparta '" + rel + "' a " + destino + ": " + por_que);
  if (aviso_) aviso_(rel, destino);
  return destino;
}

RegistroPartes::RegistroPartes(fs::path raiz) : raiz_(std::move(raiz)) {}
RegistroPartes::~RegistroPartes() = default;

namespace {

constexpr const char* kRegistro = ".tvh/partes";

// One line a note: "<volume> <file id> <name>", and "- <name>" once it is gone.
// Names hold no line break (the manifest refuses control characters).
std::string linea_de(const std::string& rel, const Identidad& id) {
  // Volume 7, id 42 and "data/a.part" give "7 42 data/a.part". The name goes last, so it may hold
  // spaces.
  return std::to_string(id.volumen) + " " + std::to_string(id.id) + " " + rel + "\n";
}

// Replays the lines in order: a later note for a name replaces the earlier one, and a "- " line
// removes it. Malformed lines are skipped yet still counted in `lineas`, so `conserva` can tell
// that the file holds more than the live notes.
template <class Nota>
std::map<std::string, Nota> lee_notas(std::string_view texto, std::size_t& lineas) {
  std::map<std::string, Nota> notas;
  while (!texto.empty()) {
    const std::size_t fin = texto.find('\n');
    std::string_view linea = texto.substr(0, fin);
    texto.remove_prefix(fin == std::string_view::npos ? texto.size() : fin + 1);
    ++lineas;
    if (linea.size() > 2 && linea.substr(0, 2) == "- ") {
      notas.erase(clave_de_ruta(linea.substr(2)));
      continue;
    }
    Identidad id;
    const char* p = linea.data();
    const char* const f = linea.data() + linea.size();
    auto r1 = std::from_chars(p, f, id.volumen);
    if (r1.ec != std::errc() || r1.ptr == f || *r1.ptr != ' ') continue;
    auto r2 = std::from_chars(r1.ptr + 1, f, id.id);
    // The end is tested before each dereference, since a view has no terminator to stop at; the
    // last test refuses an empty name.
    if (r2.ec != std::errc() || r2.ptr == f || *r2.ptr != ' ' || r2.ptr + 1 == f) continue;
    std::string rel(r2.ptr + 1, f);
    std::string clave = clave_de_ruta(rel);
    notas[std::move(clave)] = Nota{std::move(rel), id};
  }
  return notas;
}

}  // namespace

// The caller holds `m_`. The flag goes up before the read, so a failed one is not repeated.
void RegistroPartes::lee_una_vez() {
  if (leido_) return;
  leido_ = true;
  try {
    notas_ = lee_notas<Nota>(lee_fichero(bajo(raiz_, kRegistro)), lineas_);
  } catch (const Error&) {
    // None yet, or unreadable: nothing is proven by it.
  }
}

// The caller holds `m_`. The file stays open between notes, and `fin_` tracks where the next line
// goes.
void RegistroPartes::anade(const std::string& linea) {
  try {
    if (!f_) {
      const fs::path p = bajo(raiz_, kRegistro);
      if (tipo_de(p) == Tipo::fichero) {
        f_ = std::make_unique<Fichero>(p, Fichero::Modo::leer_escribir);
      } else {
        carpeta_propia(raiz_, {});
        f_ = std::make_unique<Fichero>(p, Fichero::Modo::crear);
      }
      fin_ = f_->tam();
    }
    // Not committed: a note lost in a power cut only keeps its leftover.
    f_->escribe_en(fin_, linea.data(), linea.size());
    fin_ += static_cast<std::int64_t>(linea.size());
    ++lineas_;
  } catch (const Error&) {
    // Dropping the handle makes the next note reopen the file and take its end from the real
    // length.
    f_.reset();
  }
}

// The file must already exist, as its identity is read from disk; without one nothing is noted.
// The map is updated even when the append fails, so this run still knows the file.
void RegistroPartes::apunta(const std::string& rel) {
  const std::optional<Identidad> id = identidad(bajo(raiz_, rel));
  if (!id) return;
  std::lock_guard<std::mutex> g(m_);
  lee_una_vez();
  notas_[clave_de_ruta(rel)] = Nota{rel, *id};
  anade(linea_de(rel, *id));
}

void RegistroPartes::olvida(const std::string& rel) {
  std::lock_guard<std::mutex> g(m_);
  lee_una_vez();
  if (notas_.erase(clave_de_ruta(rel)) != 0) anade("- " + rel + "\n");
}

// A matching name is not enough: another file put there since has a different identity. The note
// is copied out so that the disk is looked at without the lock.
bool RegistroPartes::hecho_aqui(const std::string& rel) {
  std::optional<Identidad> nota;
  {
    std::lock_guard<std::mutex> g(m_);
    lee_una_vez();
    auto it = notas_.find(clave_de_ruta(rel));
    if (it == notas_.end()) return false;
    nota = it->second.id;
  }
  const std::optional<Identidad> ahora = identidad(bajo(raiz_, rel));
  return ahora && ahora->mismo_fichero(*nota);
}

std::map<std::string, Identidad> RegistroPartes::notas() {
  std::lock_guard<std::mutex> g(m_);
  lee_una_vez();
  std::map<std::string, Identidad> r;
  for (const auto& [clave, nota] : notas_) r[nota.rel] = nota.id;
  return r;
}

// `sigue` runs with `m_` held, so it must not call back into this register.
void RegistroPartes::conserva(const std::function<bool(const std::string&, const Identidad&)>& sigue) {
  std::lock_guard<std::mutex> g(m_);
  lee_una_vez();
  bool cambia = false;
  for (auto it = notas_.begin(); it != notas_.end();) {
    if (sigue(it->second.rel, it->second.id)) {
      ++it;
    } else {
      it = notas_.erase(it);
      cambia = true;
    }
  }
  // Three notes and one "- " line make four lines for two live notes, so the file is compacted
  // even when `sigue` dropped nothing.
  if (!cambia && lineas_ == notas_.size()) return;
  try {
    // The open handle and `fin_` belong to the file about to be replaced or deleted; the next
    // `anade` opens the new one.
    f_.reset();
    std::string texto;
    for (const auto& [clave, nota] : notas_) texto += linea_de(nota.rel, nota.id);
    const fs::path p = bajo(raiz_, kRegistro);
    if (texto.empty()) {
      borra(p);
    } else {
      fs::path tmp = p;
      tmp += ".tmp";
      escribe_atomico(p, tmp, texto);
    }
    lineas_ = notas_.size();
  } catch (const Error&) {
    // Kept as it was: the next pass drops the same notes.
  }
}

void RegistroPartes::cierra() {
  std::lock_guard<std::mutex> g(m_);
  f_.reset();
}

// Stricter than merely parsing: the old form, sizes of zero or less and a digest that is not 32
// lowercase hexadecimal digits are refused, because this content can serve as proof by itself.
bool es_estado_propio(std::string_view texto) {
  const std::optional<EstadoTrozos> e = lee_estado_trozos(texto);
  return e && !e->forma_antigua && e->tam > 0 && e->trozo > 0 && e->md5.size() == 32 &&
         std::all_of(e->md5.begin(), e->md5.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

bool acaba_en(std::string_view s, std::string_view sufijo) {
  // The name must be longer than the suffix, so a bare ".part" does not match.
  return s.size() > sufijo.size() && clave_de_ruta(s.substr(s.size() - sufijo.size())) == clave_de_ruta(sufijo);
}

// A state is a few kilobytes even for the largest file; a bigger one is no state.
constexpr std::size_t kEstadoMaximo = std::size_t{16} << 20;

std::optional<EstadoTrozos> estado_propio_en(const fs::path& p) {
  if (!atributos_propios(p)) return std::nullopt;
  try {
    const std::string texto = lee_fichero(p, kEstadoMaximo);
    if (!es_estado_propio(texto)) return std::nullopt;
    return lee_estado_trozos(texto);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

// `tam_entrada` is given for a listed entry's side files and left out for a deletion, which needs
// stronger proof. Only its presence is tested, not its value. Any exception ends in false: what
// cannot be judged is not proven.
bool lateral_propio(const fs::path& raiz, const std::string& rel, RegistroPartes& registro,
                    std::optional<std::int64_t> tam_entrada) {
  try {
    if (registro.hecho_aqui(rel)) return true;
    const fs::path p = bajo(raiz, rel);
    // The `.part` and its state are judged together: the name both share.
    std::string base;
    if (acaba_en(rel, ".part.json.tmp")) {
      return estado_propio_en(p).has_value();
    } else if (acaba_en(rel, ".part.json")) {
      if (estado_propio_en(p)) return true;
      // Cuts the five characters of ".json": "a.bin.part.json" gives "a.bin.part".
      base = rel.substr(0, rel.size() - 5);
    } else if (acaba_en(rel, ".part")) {
      base = rel;
      const std::optional<Atributos> a = atributos_propios(p);
      // For a deletion, a `.part` of 1000 bytes needs a state that declares 1000; with 900 it
      // stays unproven.
      const std::optional<EstadoTrozos> e = estado_propio_en(bajo(raiz, rel + ".json"));
      // Beside a listed entry's own state, whatever it says, the `.part` is the
      // one it was written for; a deletion asks for the length too.
      if (a && e && (tam_entrada || e->tam == a->tam)) return true;
    } else {
      return false;
    }
    // Last resort, for listed entries alone: the `.part` and its state must both be there, and the
    // state need only parse, which admits the old form refused above.
    if (!tam_entrada) return false;
    const fs::path estado = bajo(raiz, base + ".json");
    if (!atributos_propios(bajo(raiz, base)) || !atributos_propios(estado)) return false;
    return lee_estado_trozos(lee_fichero(estado, kEstadoMaximo)).has_value();
  } catch (...) {
  }
  return false;
}

}  // namespace tvh
