/*
 * Carries out the launcher's file operations with POSIX system calls and turns their failures into
 * Error or ErrorAcceso. An operation shown to the observer first builds a VigiaFichero, fails with
 * the injected code if there is one, makes its system call, and calls hecho once the work is done;
 * leaving earlier means it was not made. Simple queries skip the observer and mostly answer "none"
 * instead of throwing. A failure's cause usually travels in errno, so it is copied before a close
 * or another call can overwrite it. Fichero and Cerrojo each own one descriptor from opening to
 * close.
 */
#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/causas.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/vigia_ficheros.h"

namespace tvh {

namespace {

// Where an errno becomes the text a player or the log sees. `lectura`: the
// failed call read a file's bytes, so a failing device is a read error.
[[noreturn]] void falla(const char* que, const fs::path& p, int e = errno, bool lectura = false) {
  // The default argument reads errno at the call, before the strings built here can disturb it.
  // Callers that must close a descriptor first pass their saved copy instead.
  std::string t = std::string("no se pudo ") + que + " '" + utf8_de_ruta(p) + "': " + texto_errno(e);
  if (e == EACCES || e == EPERM || e == EBUSY || e == ETXTBSY) throw ErrorAcceso(t);
  // Only EIO gets a cause of its own: Causa::lectura when the failed call was reading file bytes,
  // Causa::disco otherwise. ENOSPC, for example, stays Causa::otra and is told apart by its text
  // alone.
  throw Error(t, e != EIO ? Causa::otra : lectura ? Causa::lectura : Causa::disco);
}

int fd_de(std::intptr_t h) { return static_cast<int>(h); }

[[noreturn]] void no_es_archivo(const fs::path& p) {
  throw Error("no se pudo abrir '" + utf8_de_ruta(p) + "': no es un archivo normal");
}

}  // namespace

// Truncated to the 100 ns grain of FILETIME so Windows gives the same integer.
static Atributos de_stat(const struct stat& st) {
  // Counted in units of 100 ns, then scaled back: 1 s and 250 ns gives 10000002 units, so
  // 1000000200 ns. tv_nsec is never negative, so times before 1970 round down as well: -1 s plus
  // 999999950 ns gives -1 unit, or -100 ns.
  std::int64_t cien_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
  return Atributos{static_cast<std::int64_t>(st.st_size), cien_ns * 100};
}

// Links are followed and the type is not looked at, so a folder gives its attributes too;
// atributos_fichero is the one that insists on a regular file.
Atributos atributos(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) falla("leer los atributos de", p);
  return de_stat(st);
}

std::optional<Atributos> atributos_fichero(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return de_stat(st);
}

std::optional<Atributos> atributos_propios(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself, whose mode is never S_ISREG, so the one type test refuses links
  // along with folders and devices.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return de_stat(st);
}

// Size and time go through de_stat so that an Identidad and an Atributos of the same unchanged
// file compare equal; raw nanoseconds would differ below the 100 ns grain.
static Identidad identidad_de_stat(const struct stat& st) {
  const Atributos a = de_stat(st);
  return Identidad{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_nlink), a.tam, a.mtime_ns};
}

std::optional<Identidad> identidad(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identidad_de_stat(st);
}

namespace {
Tipo tipo_de_modo(mode_t m) {
  if (S_ISREG(m)) return Tipo::fichero;
  if (S_ISDIR(m)) return Tipo::carpeta;
  if (S_ISLNK(m)) return Tipo::enlace;
  return Tipo::otro;
}
}  // namespace

Tipo tipo_de(const fs::path& p) {
  struct stat st {};
  // Every lstat failure counts as `nada`, a parent folder without search permission included, so
  // `nada` does not prove that the name is free.
  if (::lstat(p.c_str(), &st) != 0) return Tipo::nada;
  return tipo_de_modo(st.st_mode);
}

bool es_carpeta(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool borra_todo(const fs::path& p) {
  VigiaFichero v({.que = OpFichero::borra_todo, .ruta = &p});
  if (int e = v.inyectado()) falla("borrar", p, e);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // ENOTDIR means that a component of the path is not a folder, as in "a/b" when "a" is a file:
    // nothing can stand at `p`, so it counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    falla("borrar", p);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link or file is unlinked by name. False here means that it went away between the lstat and
    // the unlink, which is reported as nothing having been there.
    if (!borra(p)) return false;
    v.hecho();
    return true;
  }
  // remove_all removes links without following them.
  std::error_code ec;
  fs::remove_all(p, ec);
  // On POSIX the code's value is an errno, which is what falla expects. Whatever was deleted
  // before the failure stays deleted, so the folder may be left half empty.
  if (ec) falla("borrar", p, ec.value());
  v.hecho();
  return true;
}

namespace {
// One open folder per level; names come with their types from the listing, so
// only entries of unknown type cost a system call of their own.
void recorre_fd(int fd, std::string& rel, const std::function<void(std::string_view, Tipo)>& visita) {
  // Takes over `fd`: once fdopendir succeeds the descriptor belongs to `d` and closedir closes it,
  // and when it fails it is closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // `rel` is one buffer shared by all levels. Each entry cuts it back to `base` before adding its
  // name: with "a/b" (base 3), entry "c" makes "a/b/c", and a deeper call restores what it was
  // given before it returns. The view passed to `visita` is therefore valid only during that call.
  const std::size_t base = rel.size();
  while (dirent* de = ::readdir(d)) {
    const char* nombre = de->d_name;
    if (nombre[0] == '.' && (nombre[1] == 0 || (nombre[1] == '.' && nombre[2] == 0))) continue;
    Tipo t = Tipo::otro;
    switch (de->d_type) {
      case DT_REG: t = Tipo::fichero; break;
      case DT_DIR: t = Tipo::carpeta; break;
      case DT_LNK: t = Tipo::enlace; break;
      case DT_UNKNOWN: {
        struct stat st {};
        // Some file systems do not fill in the type. An entry that can no longer be examined,
        // because it was deleted meanwhile for instance, is skipped.
        if (::fstatat(::dirfd(d), nombre, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        t = tipo_de_modo(st.st_mode);
        break;
      }
      default: break;
    }
    rel.resize(base);
    if (base > 0) rel += '/';
    rel += nombre;
    visita(rel, t);
    if (t == Tipo::carpeta) {
      // Opened relative to the open parent, with O_NOFOLLOW: if the folder was swapped for a link
      // since it was listed, the opening fails and the walk does not leave the tree. The folder
      // itself has already been visited by then, even if its contents cannot be read.
      int hijo = ::openat(::dirfd(d), nombre, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (hijo >= 0) recorre_fd(hijo, rel, visita);
    }
  }
  rel.resize(base);
  ::closedir(d);
}
}  // namespace

void recorre_carpeta(const fs::path& carpeta, const std::function<void(std::string_view rel, Tipo tipo)>& visita) {
  int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) falla("leer la carpeta", carpeta);
  std::string rel;
  recorre_fd(fd, rel, visita);
}

char32_t mayuscula_de_nombre(char32_t c) {
  // The C library's Unicode tables, whatever locale the process runs in.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without the C.UTF-8 locale no letter is changed, so names then compare with regard to case.
  // Values past the last Unicode code point are returned untouched too.
  if (utf8 == static_cast<locale_t>(nullptr) || c > 0x10FFFF) return c;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8));
}

#ifdef O_PATH
// Search permission is all a lookup below the folder needs, as with stat.
constexpr int kCarpeta = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
// Without O_PATH the folder must be opened for reading, so one that grants only search permission
// counts as missing.
constexpr int kCarpeta = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

struct AtributosBajo::Estado {
  int raiz = -1;
  // The open parent of the last file (`raiz` itself for files at the top); -1 when
  // it could not be opened, so that every file in it is missing.
  int carpeta = -1;
  std::string nombre_carpeta;
  // Tells "nothing remembered yet" from "the top folder is remembered", since `nombre_carpeta` is
  // empty in both cases.
  bool hay_carpeta = false;
  std::string nombre;

  void suelta() {
    // For files at the top `carpeta` is the same descriptor as `raiz`; closing it here would break
    // every later lookup, so only the destructor closes `raiz`.
    if (carpeta >= 0 && carpeta != raiz) ::close(carpeta);
    carpeta = -1;
    hay_carpeta = false;
  }
};

AtributosBajo::AtributosBajo(const fs::path& raiz) : e_(std::make_unique<Estado>()) {
  // A failed opening leaves -1 and does not throw; `de` then answers none for every file.
  e_->raiz = ::open(raiz.c_str(), kCarpeta);
}

AtributosBajo::~AtributosBajo() {
  e_->suelta();
  if (e_->raiz >= 0) ::close(e_->raiz);
}

std::optional<Atributos> AtributosBajo::de(std::string_view rel) {
  Estado& e = *e_;
  if (e.raiz < 0 || rel.empty()) return std::nullopt;
  const std::size_t barra = rel.rfind('/');
  const std::string_view carpeta = barra == std::string_view::npos ? std::string_view() : rel.substr(0, barra);
  // "data/x/f.bin" splits into folder "data/x" and name "f.bin". The folder is opened only when it
  // differs from the last one, so callers gain by asking in folder order. A failed opening is
  // remembered too: the following files of that folder answer none without another system call.
  if (!e.hay_carpeta || carpeta != e.nombre_carpeta) {
    e.suelta();
    e.nombre_carpeta.assign(carpeta);
    e.carpeta = carpeta.empty() ? e.raiz : ::openat(e.raiz, e.nombre_carpeta.c_str(), kCarpeta);
    e.hay_carpeta = true;
  }
  if (e.carpeta < 0) return std::nullopt;
  // Copied because a string_view has no ending zero for fstatat; the member string keeps its
  // capacity from one file to the next.
  e.nombre.assign(barra == std::string_view::npos ? rel : rel.substr(barra + 1));
  struct stat st {};
  if (::fstatat(e.carpeta, e.nombre.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return de_stat(st);
}

bool es_fichero(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> ruta_real(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  fs::path real(r);
  // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
  std::free(r);
  return real;
}

bool esta_dentro(const fs::path& p, const fs::path& carpeta) {
  std::string_view s = p.native(), c = carpeta.native();
  while (!c.empty() && c.back() == '/') c.remove_suffix(1);
  // The character after the prefix must be a slash, so "/a/bc" is not inside "/a/b". The folder
  // itself is not inside either, with or without a trailing slash. For the root, `c` has been cut
  // down to nothing and "/x" still passes.
  return s.size() > c.size() + 1 && s.substr(0, c.size()) == c && s[c.size()] == '/';
}

void fija_hora_modificacion(const fs::path& p, std::int64_t mtime_ns) {
  // Floor division, so that times before 1970 keep a positive nanosecond part.
  std::int64_t s = mtime_ns / 1000000000, ns = mtime_ns % 1000000000;
  // For -1 ns the division gives s = 0 and ns = -1, which becomes s = -1 and ns = 999999999;
  // utimensat refuses a negative nanosecond field.
  if (ns < 0) {
    s -= 1;
    ns += 1000000000;
  }
  const struct timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(s), static_cast<long>(ns)}};
  VigiaFichero v({.que = OpFichero::hora, .ruta = &p, .n = mtime_ns});
  if (int e = v.inyectado()) falla("fijar la hora de", p, e);
  if (::utimensat(AT_FDCWD, p.c_str(), t, 0) != 0) falla("fijar la hora de", p);
  v.hecho();
}

void reemplaza(const fs::path& origen, const fs::path& destino) {
  VigiaFichero v({.que = OpFichero::renombra, .ruta = &origen, .destino = &destino});
  if (int e = v.inyectado()) falla("renombrar", origen, e);
  if (::rename(origen.c_str(), destino.c_str()) != 0) falla("renombrar", origen);
  v.hecho();
}

bool traslada(const fs::path& origen, const fs::path& destino) {
  VigiaFichero v({.que = OpFichero::renombra, .ruta = &origen, .destino = &destino});
  if (int e = v.inyectado()) falla("mover", origen, e);
  int r = ::renameat2(AT_FDCWD, origen.c_str(), AT_FDCWD, destino.c_str(), RENAME_NOREPLACE);
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: the name is looked at first, which only a
    // program racing this one for the same new name could defeat.
    struct stat st {};
    // EEXIST is passed explicitly because a successful lstat leaves errno at the value of the
    // earlier failure. Plain rename would replace the file without a word.
    if (::lstat(destino.c_str(), &st) == 0) falla("mover", origen, EEXIST);
    r = ::rename(origen.c_str(), destino.c_str());
  }
  if (r == 0) {
    v.hecho();
    return true;
  }
  // Reads the errno of whichever rename ran last. The caller gets false and can copy instead;
  // nothing has been moved.
  if (errno == EXDEV) return false;
  falla("mover", origen);
}

// The `esperar` argument has no effect here: unlink is tried once, and a refusal throws at once.
bool borra(const fs::path& p, bool) {
  VigiaFichero v({.que = OpFichero::borra, .ruta = &p});
  if (int e = v.inyectado()) falla("borrar", p, e);
  if (::unlink(p.c_str()) == 0) {
    v.hecho();
    return true;
  }
  if (errno == ENOENT) return false;
  falla("borrar", p);
}

void confirma_carpeta(const fs::path& carpeta) {
  VigiaFichero v({.que = OpFichero::confirma_carpeta, .ruta = &carpeta});
  if (int e = v.inyectado()) falla("confirmar en disco la carpeta", carpeta, e);
  // An empty path stands for the current folder, as the parent_path of a bare name like "x.txt" is
  // empty.
  int fd = ::open(carpeta.empty() ? "." : carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) falla("abrir la carpeta", carpeta);
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) falla("confirmar en disco la carpeta", carpeta, e);
  v.hecho();
}

void crea_carpetas(const fs::path& p) {
  VigiaFichero v({.que = OpFichero::crea_carpetas, .ruta = &p});
  if (int e = v.inyectado()) falla("crear la carpeta", p, e);
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) falla("crear la carpeta", p, ec.value());
  v.hecho();
}

bool enlaza(const fs::path& existente, const fs::path& nuevo) {
  VigiaFichero v({.que = OpFichero::enlaza, .ruta = &existente, .destino = &nuevo});
  // An injected failure returns false like a real one, because this function does not throw for a
  // refused link.
  if (v.inyectado() != 0) return false;
  // linkat without AT_SYMLINK_FOLLOW: a link at `existente` is linked as itself.
  if (::linkat(AT_FDCWD, existente.c_str(), AT_FDCWD, nuevo.c_str(), 0) != 0) return false;
  v.hecho();
  return true;
}

void iguala_permisos(const fs::path& modelo, const fs::path& p) {
  struct stat st {};
  if (::lstat(modelo.c_str(), &st) != 0) falla("leer los permisos de", modelo);
  // The mask drops the file type and the set-user-ID, set-group-ID and sticky bits: 0100640
  // becomes 0640.
  if (::chmod(p.c_str(), st.st_mode & 0777) != 0) falla("fijar los permisos de", p);
}

void anade_fichero(const fs::path& p, std::string_view datos) {
  VigiaFichero v({.que = OpFichero::anade, .ruta = &p, .n = static_cast<std::int64_t>(datos.size()), .datos = datos.data()});
  if (int e = v.inyectado()) falla("escribir en", p, e);
  // Without blocking: a pipe in its place would hold the opening until a reader
  // came, and a device would take the lines anywhere. Only a regular file is written.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // ELOOP is O_NOFOLLOW meeting a link; ENXIO is a pipe that nobody is reading, opened for
    // writing without blocking.
    if (errno == ELOOP || errno == ENXIO) no_es_archivo(p);
    falla("abrir", p);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    no_es_archivo(p);
  }
  ssize_t r = ::write(fd, datos.data(), datos.size());
  int e = errno;
  ::close(fd);
  // A short write counts as a failure and the rest is not sent, since a second write could land
  // after another program's lines. It sets no errno, so EIO is given in its place.
  if (r < 0 || static_cast<std::size_t>(r) != datos.size()) falla("escribir en", p, r < 0 ? e : EIO);
  v.hecho();
}

Cerrojo::~Cerrojo() { ::close(fd_de(h_)); }

std::unique_ptr<Cerrojo> Cerrojo::intenta(const fs::path& p) {
  VigiaFichero v({.que = OpFichero::cerrojo, .ruta = &p});
  if (int e = v.inyectado()) falla("abrir", p, e);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) falla("abrir", p);
  // flock, not fcntl: its locks belong to the open file, so a second open in this
  // same process is refused as another process would be.
  v.hecho();
  // Here the open file passes to the Cerrojo, whose destructor closes it and so drops the lock.
  // The observer was already told the operation was done, as it covers the opening and creation of
  // the file, not who wins the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<Cerrojo>(new Cerrojo(fd));
  int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK || e == EAGAIN) return nullptr;
  falla("bloquear", p, e);
}

// If the constructor throws, the destructor does not run, so each failure after the opening closes
// `fd` by hand and `h_` is set only when every check has passed.
Fichero::Fichero(const fs::path& p, Modo modo) : ruta_(p) {
  VigiaFichero v({.que = modo == Modo::crear ? OpFichero::crea : OpFichero::abre, .ruta = &p, .fichero = this,
                  .modo = modo});
  if (int e = v.inyectado()) falla("abrir", p, e);
  // Never blocks on a pipe or a device: the type is checked once it is open.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (modo) {
    case Modo::leer: flags |= O_RDONLY; break;
    case Modo::leer_propio: flags |= O_RDONLY | O_NOFOLLOW; break;
    case Modo::leer_escribir: flags |= O_RDWR | O_NOFOLLOW; break;
    case Modo::crear:
      // unlink removes a link itself, not its target. Should another file or link appear before
      // the opening below, O_EXCL makes that fail rather than reuse it.
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) falla("abrir", p);
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
  }
  int fd = ::open(p.c_str(), flags, 0666);
  if (fd < 0) {
    // O_NOFOLLOW met a link: say so rather than "too many links".
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) no_es_archivo(p);
    falla("abrir", p);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    falla("abrir", p, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder can be opened read only, so it gets this far; EISDIR gives it the words "es una
    // carpeta".
    if (S_ISDIR(st.st_mode)) falla("abrir", p, EISDIR);
    no_es_archivo(p);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  h_ = fd;
  v.hecho();
}

// A destructor must not throw, so neither a failed close nor an injected code is reported. Callers
// that need to know call cierra first, after which this does nothing.
Fichero::~Fichero() {
  if (h_ < 0) return;
  VigiaFichero v({.que = OpFichero::cierra, .ruta = &ruta_, .fichero = this});
  ::close(fd_de(h_));
  v.hecho();
}

void Fichero::cierra() {
  if (h_ < 0) return;
  VigiaFichero v({.que = OpFichero::cierra, .ruta = &ruta_, .fichero = this});
  const int fd = fd_de(h_);
  // Cleared before the close, so that when falla throws below, the destructor does not close the
  // same number again; it could by then belong to another file.
  h_ = -1;
  int r = ::close(fd);
  int e = errno;
  // The injected code is applied after the real close, so a simulated failure does not leak the
  // descriptor.
  if (v.inyectado() != 0) {
    r = -1;
    e = v.inyectado();
  }
  if (r != 0) falla("cerrar", ruta_, e);
  v.hecho();
}

std::size_t Fichero::lee(void* destino, std::size_t n) {
  VigiaFichero v({.que = OpFichero::lee, .ruta = &ruta_, .fichero = this, .desplazamiento = -1,
                  .n = static_cast<std::int64_t>(n)});
  if (int e = v.inyectado()) falla("leer", ruta_, e, true);
  for (;;) {
    ssize_t r = ::read(fd_de(h_), destino, n);
    if (r >= 0) {
      v.hecho();
      return static_cast<std::size_t>(r);
    }
    // A signal that interrupts the read before any byte arrives is no failure, so it is tried
    // again. A short count is returned as it is: callers loop until 0.
    if (errno != EINTR) falla("leer", ruta_, errno, true);
  }
}

std::size_t Fichero::lee_en(std::int64_t desplazamiento, void* destino, std::size_t n) {
  VigiaFichero v({.que = OpFichero::lee, .ruta = &ruta_, .fichero = this, .desplazamiento = desplazamiento,
                  .n = static_cast<std::int64_t>(n)});
  if (int e = v.inyectado()) falla("leer", ruta_, e, true);
  for (;;) {
    ssize_t r = ::pread(fd_de(h_), destino, n, static_cast<off_t>(desplazamiento));
    if (r >= 0) {
      v.hecho();
      return static_cast<std::size_t>(r);
    }
    if (errno != EINTR) falla("leer", ruta_, errno, true);
  }
}

void Fichero::escribe_en(std::int64_t desplazamiento, const void* datos, std::size_t n) {
  VigiaFichero v({.que = OpFichero::escribe, .ruta = &ruta_, .fichero = this, .desplazamiento = desplazamiento,
                  .n = static_cast<std::int64_t>(n), .datos = datos});
  if (int e = v.inyectado()) falla("escribir en", ruta_, e);
  const char* p = static_cast<const char*>(datos);
  while (n > 0) {
    // In 1 MiB pieces: one huge write through the page cache was measured several
    // times slower than the same bytes in pieces.
    ssize_t r = ::pwrite(fd_de(h_), p, std::min<std::size_t>(n, 1048576), static_cast<off_t>(desplazamiento));
    if (r < 0) {
      if (errno == EINTR) continue;
      falla("escribir en", ruta_);
    }
    // pwrite may take fewer bytes than asked, so pointer, count and offset advance by what was
    // really written. A 2.5 MiB write normally goes as 1, 1 and 0.5 MiB; if a later piece fails,
    // the earlier ones stay in the file.
    p += r;
    n -= static_cast<std::size_t>(r);
    desplazamiento += r;
  }
  v.hecho();
}

void Fichero::vuelca() {}

void Fichero::confirma() {
  VigiaFichero v({.que = OpFichero::confirma, .ruta = &ruta_, .fichero = this});
  if (int e = v.inyectado()) falla("confirmar en disco", ruta_, e);
  // fdatasync commits the bytes and the length needed to read them back, but not necessarily the
  // times. The name of a new file is committed separately, by confirma_carpeta.
  if (::fdatasync(fd_de(h_)) != 0) falla("confirmar en disco", ruta_);
  v.hecho();
}

void Fichero::fija_longitud(std::int64_t n) {
  VigiaFichero v({.que = OpFichero::longitud, .ruta = &ruta_, .fichero = this, .n = n});
  if (int e = v.inyectado()) falla("fijar la longitud de", ruta_, e);
  // Works both ways: a smaller `n` cuts the file, a larger one extends it with bytes that read as
  // zero.
  if (::ftruncate(fd_de(h_), static_cast<off_t>(n)) != 0) falla("fijar la longitud de", ruta_);
  v.hecho();
}

Identidad Fichero::identidad() {
  struct stat st {};
  // Asks the descriptor, not the path, so a rename does not matter; a file whose last name was
  // deleted still answers, with `enlaces` 0.
  if (::fstat(fd_de(h_), &st) != 0) falla("leer los atributos de", ruta_);
  return identidad_de_stat(st);
}

std::int64_t Fichero::tam() {
  struct stat st {};
  // Asked of the system at each call, so it follows growth by other programs.
  if (::fstat(fd_de(h_), &st) != 0) falla("leer los atributos de", ruta_);
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace tvh
