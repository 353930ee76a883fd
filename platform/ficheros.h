// File operations the logic needs, with the platform's error texts.
// Backends: ficheros_posix.cc, ficheros_win32.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tvh {

namespace fs = std::filesystem;

// Path texts are UTF-8 everywhere in the launcher; these convert without going
// through the Windows ANSI code page.
inline fs::path ruta_de_utf8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}
inline std::string utf8_de_ruta(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

struct Atributos {
  std::int64_t tam = 0;
  // Modification time in nanoseconds since 1970-01-01 UTC, at the 100 ns grain of
  // Windows FILETIME, so that both platforms give the same integer for one file.
  std::int64_t mtime_ns = 0;
};

// Size and time of `p`. Throws Error when they cannot be read.
Atributos atributos(const fs::path& p);
// True when `p` is an existing regular file (links followed). Never throws.
bool es_fichero(const fs::path& p);
// Size and time of `p` when it is an existing regular file, in one system call;
// none otherwise. Never throws.
std::optional<Atributos> atributos_fichero(const fs::path& p);
// The same for `p` itself: none when it is a link (or any other reparse point),
// even to a regular file. The launcher's side files are judged so: a link found in
// the place of one was planted there, and writing through it would write elsewhere.
std::optional<Atributos> atributos_propios(const fs::path& p);

// Which file an entry is, and how many names it has: a hard link is the same file
// under another name, so writing it in place writes every name's bytes.
struct Identidad {
  std::uint64_t volumen = 0;  // the device (st_dev), the volume's serial number on Windows
  std::uint64_t id = 0;       // the inode, the file index within the volume on Windows
  std::uint64_t enlaces = 0;  // names the file has (st_nlink, nNumberOfLinks)
  std::int64_t tam = 0;
  std::int64_t mtime_ns = 0;  // as in Atributos

  bool mismo_fichero(const Identidad& o) const { return volumen == o.volumen && id == o.id; }
  // The same file, and nothing the system tells of its bytes has changed.
  bool sin_cambios(const Identidad& o) const {
    return mismo_fichero(o) && tam == o.tam && mtime_ns == o.mtime_ns;
  }
};
// Of the regular file `p` itself: none when nothing is there, or it is a link (not
// followed), a folder or anything else. Never throws.
std::optional<Identidad> identidad(const fs::path& p);

// What stands at a path, the final link not followed.
enum class Tipo { nada, fichero, carpeta, enlace, otro };
// `nada` also when a parent is missing or is not a folder. Never throws.
Tipo tipo_de(const fs::path& p);
// True when `p` is a folder once links are followed. Never throws.
bool es_carpeta(const fs::path& p);

// Whatever stands at `p` goes: a file, a link (never what it points to) or a
// folder with everything below it (links inside are removed, not followed).
// Returns false when nothing was there. Throws Error.
bool borra_todo(const fs::path& p);

// Calls `visita` for every entry below `carpeta`, depth first, with its path
// relative to `carpeta` (UTF-8, components joined by `/`) and its type; links are
// reported as links and never followed, so the walk stays inside `carpeta`. A
// sub-folder that cannot be read is skipped. Throws Error when `carpeta` itself
// cannot be read.
void recorre_carpeta(const fs::path& carpeta, const std::function<void(std::string_view rel, Tipo tipo)>& visita);

// The letter `c` (beyond ASCII) is compared as when the file system ignores case:
// Windows compares names by the system's upper case of each letter; elsewhere the
// same rule is applied with Unicode's simple upper case mapping, so that a manifest
// is judged alike wherever it is read. Letters without a case come back as they are.
char32_t mayuscula_de_nombre(char32_t c);

// The attributes of many files below one folder, each named by a path relative to
// it in UTF-8, with `/` between components and no empty, "." or ".." ones. A warm
// check of a whole client is nothing but these, so the folder's part of each path
// is resolved once: on POSIX the last parent folder stays open and each file costs
// the lookup of its own name; on Windows the folder's full form is made once.
// Owned by one thread.
class AtributosBajo {
 public:
  explicit AtributosBajo(const fs::path& raiz);
  ~AtributosBajo();
  AtributosBajo(const AtributosBajo&) = delete;
  AtributosBajo& operator=(const AtributosBajo&) = delete;

  // As atributos_fichero for `raiz / rel`. Never throws.
  std::optional<Atributos> de(std::string_view rel);

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

// Where `p` really is: absolute, every link and "." / ".." resolved (on Windows in
// the \\?\ form the system gives). None when it does not exist or cannot be
// resolved. Never throws.
std::optional<fs::path> ruta_real(const fs::path& p);
// True when `p` lies below `carpeta`, compared name by name as the platform
// compares names (without regard to case on Windows). Both should come from
// ruta_real: nothing is resolved here.
bool esta_dentro(const fs::path& p, const fs::path& carpeta);

// Sets the modification time of `p` to `mtime_ns` nanoseconds since 1970 UTC, kept
// at the file system's grain (100 ns on Windows). Throws Error.
void fija_hora_modificacion(const fs::path& p, std::int64_t mtime_ns);

// Renames `origen` over `destino` in one atomic step, replacing an existing file.
// Throws ErrorAcceso when the system refuses access, Error otherwise.
void reemplaza(const fs::path& origen, const fs::path& destino);
// Moves whatever stands at `origen` (a file, a link as itself, a folder with what
// is in it) to the new name `destino` on the same volume, never replacing anything
// there. Returns false, moving nothing, when `destino` is on another volume (a
// rename cannot take it there); throws Error otherwise.
bool traslada(const fs::path& origen, const fs::path& destino);
// Makes `nuevo` a second name of the existing file `existente` (a hard link), in
// the same folder or volume. False where the volume has no such links (FAT, exFAT,
// some shares) or refuses this one; nothing is left at `nuevo` then. Never throws.
bool enlaza(const fs::path& existente, const fs::path& nuevo);
// Copies the regular file `origen` into a fresh file `destino` (Modo::crear),
// committed to the storage device. Throws Error.
void copia_fichero(const fs::path& origen, const fs::path& destino);
// Deletes a file. Returns false when it did not exist; throws Error otherwise.
// `esperar` false gives up at the first refusal instead of waiting out a brief hold
// (a file whose deletion can wait for the next start).
bool borra(const fs::path& p, bool esperar = true);
// Commits the folder's entries (names created, renamed or deleted in it) to the
// storage device, so that an earlier deletion cannot come back after a power
// loss. Throws Error.
void confirma_carpeta(const fs::path& carpeta);
// Creates a folder and its missing parents; an existing folder is fine.
void crea_carpetas(const fs::path& p);

// The whole content of the regular file `p` (links followed). Throws Error when
// it is anything else (a folder, a pipe that would block the read forever, a
// device that never ends) or longer than `maximo` bytes: the files read this way
// may have been put there by anyone, and must not decide how long the launcher
// waits or how much memory it takes.
inline constexpr std::size_t kLecturaMaxima = std::size_t{64} << 20;
std::string lee_fichero(const fs::path& p, std::size_t maximo = kLecturaMaxima);
// The same for a file whose name must not lead elsewhere: a link in its place is
// refused, never read through (Fichero::Modo::leer_propio).
std::string lee_fichero_propio(const fs::path& p, std::size_t maximo = kLecturaMaxima);
// Writes `datos` whole into a fresh file `p` (see Fichero::Modo::crear);
// `confirmar` commits the data to the storage device before returning.
void escribe_fichero(const fs::path& p, std::string_view datos, bool confirmar = false);
// Writes `datos` to `temporal`, then renames it over `destino`.
void escribe_atomico(const fs::path& destino, const fs::path& temporal, std::string_view datos,
                     bool confirmar = false);

// Gives `p` the access of `modelo` (its permission bits; on Windows its access
// list), so that a file rewritten whole through a fresh one is never more readable
// than the one it replaces. Throws Error.
void iguala_permisos(const fs::path& modelo, const fs::path& p);

// Appends `datos` to `p` (created if missing) in one write. A link in the place
// of `p` is refused, not followed.
void anade_fichero(const fs::path& p, std::string_view datos);

// An exclusive lock on the file `p`, created when missing and never deleted (a
// deleted lock file lets a third holder in beside the second). The system drops
// the lock when the object goes or the process ends, however it ends: nothing is
// left to clean after a crash. Owned by one thread.
class Cerrojo {
 public:
  // none when another holder has it (another process, or another Cerrojo of this
  // one). Throws Error when the file cannot be opened.
  static std::unique_ptr<Cerrojo> intenta(const fs::path& p);
  ~Cerrojo();
  Cerrojo(const Cerrojo&) = delete;
  Cerrojo& operator=(const Cerrojo&) = delete;

 private:
  explicit Cerrojo(std::intptr_t h) : h_(h) {}
  std::intptr_t h_;
};

// One open file. Owned by one thread.
class Fichero {
 public:
  enum class Modo {
    leer,           // existing regular file (links followed), read only
    leer_propio,    // existing regular file, read only; a link in its place is
                    // refused, never read through
    leer_escribir,  // existing regular file, read and write, no truncation; a link
                    // in its place is refused, never written through
    crear,          // a fresh file, read and write: whatever file or link stood
                    // there is removed first, and the new one is created
                    // exclusively, so no write can follow a link planted there
  };
  Fichero(const fs::path& p, Modo modo);
  ~Fichero();
  Fichero(const Fichero&) = delete;
  Fichero& operator=(const Fichero&) = delete;

  // Reads at most `n` bytes at the current position; 0 at the end of the file.
  std::size_t lee(void* destino, std::size_t n);
  // Reads at most `n` bytes at `desplazamiento`; 0 at the end of the file (the
  // current position is undefined afterwards).
  std::size_t lee_en(std::int64_t desplazamiento, void* destino, std::size_t n);
  // Writes all `n` bytes at `desplazamiento` (the current position is undefined
  // afterwards).
  void escribe_en(std::int64_t desplazamiento, const void* datos, std::size_t n);
  // Hands written data to the operating system (no buffering here, so it is the
  // write itself); kept as a step because callers order it before side files.
  void vuelca();
  // Commits the file's data to the storage device.
  void confirma();
  void fija_longitud(std::int64_t n);
  std::int64_t tam();
  // Of the open file, whatever its name is now. Throws Error.
  Identidad identidad();
  void cierra();

 private:
  fs::path ruta_;
  std::intptr_t h_ = -1;
};


// --- What reaches the system, for tests ---
//
// Every operation below that changes what is stored, and every read through a
// Fichero, is shown to the process's observer when one is set: before it is made
// and once it ended. Tests record them to rebuild what a power cut can leave, and
// make one fail as a failing disk would. The launcher sets none; then each
// operation costs one load of a pointer.
enum class OpFichero : std::uint8_t {
  abre,              // a Fichero of an existing file (Modo::leer or leer_escribir)
  crea,              // a Fichero::Modo::crear: what stood at the name goes, a fresh file is made
  lee,               // Fichero::lee / lee_en (`desplazamiento` -1 for lee)
  escribe,           // Fichero::escribe_en
  longitud,          // Fichero::fija_longitud (`n` the new length)
  confirma,          // Fichero::confirma
  cierra,            // the Fichero goes (cierra or its destructor)
  renombra,          // reemplaza, traslada (`destino` the new name)
  enlaza,            // enlaza (`destino` the second name)
  borra,             // borra
  borra_todo,        // borra_todo
  confirma_carpeta,  // confirma_carpeta
  crea_carpetas,     // crea_carpetas
  hora,              // fija_hora_modificacion (`n` the time in ns)
  anade,             // anade_fichero
  cerrojo,           // Cerrojo::intenta, which makes its file when missing
};

struct OperacionFichero {
  OpFichero que = OpFichero::abre;
  const fs::path* ruta = nullptr;     // the path named; for a Fichero's operations, the one it was opened by
  const fs::path* destino = nullptr;  // renombra
  const void* fichero = nullptr;      // the Fichero, for its operations
  Fichero::Modo modo = Fichero::Modo::leer;  // abre, crea
  std::int64_t desplazamiento = 0;    // lee, escribe
  std::int64_t n = 0;                 // bytes (lee, escribe, anade), length (longitud), time (hora)
  const void* datos = nullptr;        // escribe, anade
};

class ObservadorFicheros {
 public:
  virtual ~ObservadorFicheros() = default;
  // Before the operation: 0 lets it go on; any other value makes it fail as if the
  // system had answered that code (an errno; a Win32 error code on Windows).
  virtual int antes(const OperacionFichero& op) = 0;
  // After it, made or not (`hecho` false: it failed, or `antes` refused it).
  virtual void despues(const OperacionFichero& op, bool hecho) = 0;
};

// Sets the observer (nullptr: none). Called by a test between operations, never
// while another thread may be making one. Operations that a watched one makes
// itself (borra_todo's own deletions) are not shown apart.
void observa_ficheros(ObservadorFicheros* o);

}  // namespace tvh
