// File operations the logic needs, with the platform's error texts.
// Backends: ficheros_posix.cc, ficheros_win32.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

std::string lee_fichero(const fs::path& p);
// Creates or truncates `p` and writes `datos` whole; `confirmar` commits the data
// to the storage device before returning.
void escribe_fichero(const fs::path& p, std::string_view datos, bool confirmar = false);
// Writes `datos` to `temporal`, then renames it over `destino`.
void escribe_atomico(const fs::path& destino, const fs::path& temporal, std::string_view datos,
                     bool confirmar = false);

// Appends `datos` to `p` (created if missing) in one write.
void anade_fichero(const fs::path& p, std::string_view datos);

// One open file. Owned by one thread.
class Fichero {
 public:
  enum class Modo {
    leer,           // existing file, read only
    leer_escribir,  // existing file, read and write, no truncation
    crear,          // create or truncate, read and write
  };
  Fichero(const fs::path& p, Modo modo);
  ~Fichero();
  Fichero(const Fichero&) = delete;
  Fichero& operator=(const Fichero&) = delete;

  // Reads at most `n` bytes at the current position; 0 at the end of the file.
  std::size_t lee(void* destino, std::size_t n);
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
  void cierra();

 private:
  fs::path ruta_;
  std::intptr_t h_ = -1;
};

}  // namespace tvh
