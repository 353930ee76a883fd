// What a power cut can leave of a folder tree: the tree as a model, the file
// operations recorded against it, and the states a file system may persist of
// them (ext4 with data=ordered, NTFS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tvh::prueba::apagon {

namespace fs = std::filesystem;

// One file's bytes and modification time (ns since 1970, as the system gave it).
struct Inodo {
  std::string bytes;
  std::int64_t mtime_ns = 0;
  bool operator==(const Inodo&) const = default;
};

// A tree of folders and files below one root, by relative path with '/' between
// names. Files are names of inodes, so that a write through an open file lands in
// the file wherever its name has gone.
struct Arbol {
  std::set<std::string> carpetas;
  std::map<std::string, std::uint64_t> ficheros;
  std::map<std::uint64_t, Inodo> inodos;

  const Inodo* fichero(const std::string& rel) const;
  // Files by name with their content, for comparing trees whatever the inode numbers.
  std::map<std::string, Inodo> contenido() const;
  // One text that two equal trees share.
  std::string huella() const;
};

// What is in `raiz` now (links are not expected and not followed).
Arbol foto(const fs::path& raiz);
// Makes `raiz` hold exactly `a`, times included.
void materializa(const Arbol& a, const fs::path& raiz);

// One operation that reached the system, in the model's terms.
struct Paso {
  enum class Tipo : std::uint8_t {
    crea,              // a fresh inode at `ruta` (what stood there goes)
    escribe,           // `datos` at `desde` into `inodo`; `tam_antes` its length just before
    longitud,          // `inodo` cut or extended (zeros) to `tam`
    confirma,          // the data of `inodo` committed to the device
    confirma_carpeta,  // the entries of the folder `ruta` committed
    renombra,          // `ruta` to `destino`, replacing a file there
    enlaza,            // `destino` a second name of the file at `ruta`
    borra,             // the name `ruta`
    borra_todo,        // `ruta` and everything below it
    crea_carpetas,     // `ruta` and its missing parents
    hora,              // `inodo`'s time set to `mtime_ns`
  };
  Tipo tipo = Tipo::crea;
  std::string ruta{};
  std::string destino{};
  std::uint64_t inodo = 0;
  std::int64_t desde = 0;
  std::string datos{};
  std::int64_t tam = 0;
  std::int64_t tam_antes = 0;
  std::int64_t mtime_ns = 0;  // the inode's time right after the step

  bool de_metadatos() const;  // journaled: persisted in order with the others
  bool de_datos() const { return tipo == Tipo::escribe; }
  bool alarga() const { return tipo == Tipo::escribe && desde + static_cast<std::int64_t>(datos.size()) > tam_antes; }
  std::string texto() const;
};

// The persistence rules of one file system, as the launcher's storage has them.
//
// Both: metadata operations (creations, renames, deletions, lengths, times) are
// journaled and persisted in the order they were made, so the persisted ones are
// a prefix of them; data written and not committed may or may not be on the
// device after the cut, each write on its own, and a write of several blocks may
// be torn (its first half there, the rest not). Committing a file (fdatasync,
// FlushFileBuffers) makes its data durable and the metadata that finds it
// (creation, length) with everything journaled before that.
//
// ext4 with data=ordered (delayed allocation, without the rename heuristic
// `auto_da_alloc`, which a mount may turn off): a write that extends a file
// brings its new length only with its data, so nothing unwritten is ever read;
// an unwritten part of a file reads as it was before. Committing a folder
// (fsync of its handle) makes its entries durable, with everything journaled
// before them.
//
// NTFS: a file's length is metadata of its own, journaled with the others, while
// its data is not: an extending write whose data did not reach the device reads
// as zeros (below the valid data length). A folder cannot be committed (the
// backend's confirma_carpeta does nothing), so only the journal's order holds.
enum class Sistema { ext4, ntfs };
const char* nombre(Sistema s);

// What one crash state keeps: of the first `k` steps, the metadata ones below
// `prefijo` and the writes in `escritos` (whole, or torn in `rasgados`).
struct Corte {
  // Which of the cuts below it is: what a kill leaves, the least the rules
  // allow, or a subset around a commit, a rename or the end.
  enum class Clase : std::uint8_t { muerte, minimo, subconjunto };
  std::size_t k = 0;
  std::size_t prefijo = 0;
  std::set<std::size_t> escritos;
  std::set<std::size_t> rasgados;
  Clase clase = Clase::subconjunto;
  std::string texto(const std::vector<Paso>& pasos) const;
};

// One step into `a`: its metadata part when `meta`, and `largo` bytes of its
// data from the start (-1: none).
void aplica_paso(Arbol& a, const Paso& p, Sistema s, bool meta, std::int64_t largo);
// Inodes no name leads to are gone.
void olvida_huerfanos(Arbol& a);

// The tree a cut leaves, from the durable tree before the steps.
Arbol aplica(const Arbol& inicial, const std::vector<Paso>& pasos, Sistema s, const Corte& c);

// The cuts to try: after every step, the state a kill leaves (everything
// persisted) and the least the rules allow; and at every commit (just before it,
// when the most is pending), just after every rename and at the end, the
// metadata prefixes the rules allow (each, or 8 of them drawn when more) with
// subsets of the pending writes: every combination when up to 3 are pending
// (lost, whole, torn), else all, none, each one lost alone, each one kept alone,
// each one torn alone and 8 drawn; all with a fixed seed (`semilla`), at most
// `por_punto` per point, every prefix with all and with none of the writes kept
// first. Duplicates of one tree are left to the caller.
std::vector<Corte> cortes(const std::vector<Paso>& pasos, Sistema s, std::uint64_t semilla,
                          std::size_t por_punto = 48);

// What the rules force at a cut of `k` steps: the metadata prefix below which
// everything persisted, and the writes that are durable.
struct Forzado {
  std::size_t prefijo = 0;
  std::set<std::size_t> escritos;
};
Forzado forzado(const std::vector<Paso>& pasos, Sistema s, std::size_t k);

}  // namespace tvh::prueba::apagon
