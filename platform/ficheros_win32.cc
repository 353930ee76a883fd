#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/reintento.h"
#include "platform/texto_win32.h"
#include "platform/vigia_ficheros.h"

namespace tvh {

namespace {

// The one place where a Win32 error code becomes the text a player or the log sees.
// `lectura`: the failed call read a file's bytes, so a failing device is a read error.
[[noreturn]] void falla(const char* que, const fs::path& p, DWORD e = GetLastError(), bool lectura = false) {
  std::string t = std::string("no se pudo ") + que + " '" + utf8_de_ruta(p) + "': " + texto_sistema(e);
  switch (e) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
    case ERROR_USER_MAPPED_FILE:
      throw ErrorAcceso(t);
    case ERROR_CRC:
    case kErrorHardwareDispositivo:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_SECTOR_NOT_FOUND:
      throw Error(t, lectura ? Causa::lectura : Causa::disco);
    default:
      throw Error(t);
  }
}

bool empieza(std::wstring_view s, std::wstring_view prefijo) { return s.substr(0, prefijo.size()) == prefijo; }

// Every path handed to a W call: absolute, with backslashes and "." / ".." resolved
// (by GetFullPathNameW), then in the \\?\ form, which lifts the 260-character limit
// but is taken by Windows as it stands. Always the same form, so that short and
// long paths go through the same code.
std::wstring ruta_win(const fs::path& p) {
  std::wstring w = p.native();
  if (empieza(w, L"\\\\?\\") || empieza(w, L"\\\\.\\")) return w;
  std::wstring completa(std::max<std::size_t>(w.size() + 64, MAX_PATH), L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(completa.size()), completa.data(), nullptr);
    if (n == 0) return w;  // the call that follows reports the problem
    if (n < completa.size()) {
      completa.resize(n);
      break;
    }
    completa.resize(n);
  }
  if (empieza(completa, L"\\\\.\\") || empieza(completa, L"\\\\?\\")) return completa;
  if (empieza(completa, L"\\\\")) return L"\\\\?\\UNC\\" + completa.substr(2);
  return L"\\\\?\\" + completa;
}

// Length of the part of a \\?\ path that cannot be created: "\\?\C:\" or
// "\\?\UNC\server\share\".
std::size_t longitud_raiz(const std::wstring& w) {
  if (!empieza(w, L"\\\\?\\UNC\\")) return std::min<std::size_t>(w.size(), 7);
  std::size_t servidor = w.find(L'\\', 8);
  if (servidor == std::wstring::npos) return w.size();
  std::size_t recurso = w.find(L'\\', servidor + 1);
  return recurso == std::wstring::npos ? w.size() : recurso + 1;
}

HANDLE manija(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr DWORD kCompartir = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::int64_t ns_de_filetime(const FILETIME& ft) {
  std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                 ft.dwLowDateTime);
  return (ticks - 116444736000000000LL) * 100;
}

std::int64_t tam_de(DWORD alto, DWORD bajo) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(alto) << 32) | bajo);
}

struct Datos {
  DWORD atributos;
  Atributos a;
};

// One call for the common case; a link (reparse point) is followed by opening it,
// as stat does on Linux.
bool datos_de(const std::wstring& w, Datos& d, DWORD& error) {
  WIN32_FILE_ATTRIBUTE_DATA fa{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &fa)) {
    error = GetLastError();
    return false;
  }
  if ((fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    d = {fa.dwFileAttributes, {tam_de(fa.nFileSizeHigh, fa.nFileSizeLow), ns_de_filetime(fa.ftLastWriteTime)}};
    return true;
  }
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kCompartir, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION fi{};
  bool ok = GetFileInformationByHandle(h, &fi) != 0;
  error = GetLastError();
  CloseHandle(h);
  if (!ok) return false;
  d = {fi.dwFileAttributes, {tam_de(fi.nFileSizeHigh, fi.nFileSizeLow), ns_de_filetime(fi.ftLastWriteTime)}};
  return true;
}

bool datos_de(const fs::path& p, Datos& d, DWORD& error) { return datos_de(ruta_win(p), d, error); }

bool es_carpeta(DWORD atributos) { return (atributos & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool con_reparacion(DWORD atributos) { return (atributos & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Symbolic links, junctions and mount points name another place ("name
// surrogates"); other reparse points (cloud placeholders, deduplicated files) are
// the file itself, stored another way.
constexpr bool etiqueta_de_enlace(DWORD etiqueta) { return (etiqueta & 0x20000000u) != 0; }

// Whether the open handle `h` is a link. Its attributes and tag come with it.
bool manija_es_enlace(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  return con_reparacion(info.FileAttributes) && etiqueta_de_enlace(info.ReparseTag);
}

// Whether the entry at `w` (not followed) is a link; false when it is not there.
bool es_enlace(const std::wstring& w) {
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kCompartir, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool r = manija_es_enlace(h);
  CloseHandle(h);
  return r;
}

[[noreturn]] void no_es_archivo(const fs::path& p) {
  throw Error("no se pudo abrir '" + utf8_de_ruta(p) + "': no es un archivo normal");
}

// Attributes a client copied from a disc image or a backup often carries. Windows
// will not delete, replace or rewrite such a file (CREATE_ALWAYS refuses hidden and
// system files outright), where Linux would: the launcher takes them away from the
// files it writes or replaces, which come back as plain files.
constexpr DWORD kAtributosQueEstorban = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// True when `w` had any of them to take away.
bool quita_atributos(const std::wstring& w) {
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || es_carpeta(a) || (a & kAtributosQueEstorban) == 0) return false;
  DWORD resto = a & ~kAtributosQueEstorban;
  return SetFileAttributesW(w.c_str(), resto == 0 ? FILE_ATTRIBUTE_NORMAL : resto) != 0;
}

// Whether a refusal is another program's brief hold on one of `rutas` (a scanner
// that opened the file without sharing its deletion, a file whose deletion waits
// for its last reader), which passes by waiting. Access denied counts only while
// every file named that exists is a plain one: a read-only file or a folder stays
// so however long one waits. A file being deleted cannot even be asked for its
// attributes.
bool pasajero(DWORD e, std::initializer_list<const std::wstring*> rutas) {
  switch (e) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
      return true;
    case ERROR_ACCESS_DENIED: {
      bool alguno = false;
      for (const std::wstring* w : rutas) {
        DWORD a = GetFileAttributesW(w->c_str());
        if (a == INVALID_FILE_ATTRIBUTES) {
          DWORD q = GetLastError();
          if (q == ERROR_ACCESS_DENIED || q == ERROR_DELETE_PENDING || q == ERROR_SHARING_VIOLATION) alguno = true;
          continue;
        }
        if ((a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;
        alguno = true;
      }
      return alguno;
    }
    default:
      return false;
  }
}

// Runs `intento`, which answers a Win32 code (ERROR_SUCCESS when done), again while
// its refusal is a brief hold on one of `rutas`, on the file operations' plan
// (about 3 s in all); then answers the last code. Every operation of this backend
// that writes, renames or deletes goes through here, and nothing else waits.
template <typename F>
DWORD con_espera(F&& intento, std::initializer_list<const std::wstring*> rutas) {
  Espera espera;
  for (;;) {
    DWORD e = intento();
    if (e == ERROR_SUCCESS || !pasajero(e, rutas) || !espera.otra()) return e;
  }
}

// FileRenameInfoEx (22 in the Windows SDK): mingw-w64 hides it behind a version test
// that no _WIN32_WINNT value passes.
constexpr auto kRenombreEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// A rename through the handle with POSIX semantics (Windows 10 1607 and later, on
// NTFS) replaces a file that a reader keeps open. Returns false, with the error in
// `e`, when it failed; `no_disponible` tells when the system does not know the call.
bool renombra_posix(const std::wstring& origen, const std::wstring& destino, DWORD& e, bool& no_disponible) {
  no_disponible = false;
  HANDLE h = CreateFileW(origen.c_str(), DELETE | SYNCHRONIZE, kCompartir, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    e = GetLastError();
    return false;
  }
  // The name goes with its terminator: the system converts it as a C string.
  std::size_t bytes_nombre = (destino.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + bytes_nombre);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(destino.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, destino.c_str(), bytes_nombre);
  BOOL ok = SetFileInformationByHandle(h, kRenombreEx, info, static_cast<DWORD>(buf.size()));
  e = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  no_disponible = e == ERROR_INVALID_PARAMETER || e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED ||
                  e == ERROR_CALL_NOT_IMPLEMENTED;
  return ok != 0;
}

bool mueve(const std::wstring& origen, const std::wstring& destino) {
  return MoveFileExW(origen.c_str(), destino.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Renames `origen` over `destino`; returns the error code. Where the POSIX rename
// is missing (older Windows, FAT, Wine), MoveFileExW, which refuses a destination
// open elsewhere: that one is first moved aside (its readers share deletion) and
// deleted once the new file is in place, so only then is the step not atomic.
DWORD renombra(const std::wstring& origen, const std::wstring& destino) {
  DWORD e = ERROR_SUCCESS;
  bool no_disponible = false;
  if (renombra_posix(origen, destino, e, no_disponible)) return ERROR_SUCCESS;
  if (!no_disponible) return e;
  if (mueve(origen, destino)) return ERROR_SUCCESS;
  e = GetLastError();
  // A read-only destination is the caller's to clear (quita_atributos); moving it
  // aside would leave it undeletable. A folder in the way is a refusal, never something to move.
  DWORD a = GetFileAttributesW(destino.c_str());
  if (e != ERROR_ACCESS_DENIED || a == INVALID_FILE_ATTRIBUTES ||
      (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return e;
  static std::atomic<unsigned> n{0};
  std::wstring aparte = destino + L".tvh-viejo-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(n++);
  if (!MoveFileExW(destino.c_str(), aparte.c_str(), 0)) return e;
  if (!mueve(origen, destino)) {
    e = GetLastError();
    MoveFileExW(aparte.c_str(), destino.c_str(), 0);
    return e;
  }
  DeleteFileW(aparte.c_str());  // pending until its last reader closes it
  return ERROR_SUCCESS;
}

// WriteFile takes a DWORD; pieces of 1 MiB, as the Linux backend measured best.
constexpr std::size_t kPieza = 1048576;

}  // namespace

Atributos atributos(const fs::path& p) {
  Datos d{};
  DWORD e = 0;
  if (!datos_de(p, d, e)) falla("leer los atributos de", p, e);
  return d.a;
}

std::optional<Atributos> atributos_fichero(const fs::path& p) {
  Datos d{};
  DWORD e = 0;
  if (!datos_de(p, d, e) || es_carpeta(d.atributos)) return std::nullopt;
  return d.a;
}

bool es_fichero(const fs::path& p) { return atributos_fichero(p).has_value(); }

std::optional<Atributos> atributos_propios(const fs::path& p) {
  std::wstring w = ruta_win(p);
  WIN32_FILE_ATTRIBUTE_DATA fa{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &fa) || es_carpeta(fa.dwFileAttributes)) {
    return std::nullopt;
  }
  if (con_reparacion(fa.dwFileAttributes) && es_enlace(w)) return std::nullopt;
  return Atributos{tam_de(fa.nFileSizeHigh, fa.nFileSizeLow), ns_de_filetime(fa.ftLastWriteTime)};
}

namespace {
Identidad identidad_de(const BY_HANDLE_FILE_INFORMATION& fi) {
  return Identidad{fi.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow,
                   fi.nNumberOfLinks,
                   tam_de(fi.nFileSizeHigh, fi.nFileSizeLow),
                   ns_de_filetime(fi.ftLastWriteTime)};
}
}  // namespace

std::optional<Identidad> identidad(const fs::path& p) {
  HANDLE h = CreateFileW(ruta_win(p).c_str(), FILE_READ_ATTRIBUTES, kCompartir, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION fi{};
  const bool ok = GetFileInformationByHandle(h, &fi) != 0 && !es_carpeta(fi.dwFileAttributes) &&
                  !(con_reparacion(fi.dwFileAttributes) && manija_es_enlace(h));
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return identidad_de(fi);
}

Tipo tipo_de(const fs::path& p) {
  std::wstring w = ruta_win(p);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Tipo::nada;
  if (con_reparacion(a) && es_enlace(w)) return Tipo::enlace;
  return es_carpeta(a) ? Tipo::carpeta : Tipo::fichero;
}

bool es_carpeta(const fs::path& p) {
  Datos d{};
  DWORD e = 0;
  return datos_de(p, d, e) && es_carpeta(d.atributos);
}

namespace {

// Deletes the entry `w` whose attributes are `a`: a link or a file alone, a folder
// with everything below it.
void borra_entrada(const std::wstring& w, DWORD a, const fs::path& p) {
  if (es_carpeta(a) && !(con_reparacion(a) && es_enlace(w))) {
    WIN32_FIND_DATAW fd{};
    HANDLE b = FindFirstFileExW((w + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (b != INVALID_HANDLE_VALUE) {
      do {
        std::wstring_view n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        borra_entrada(w + L"\\" + fd.cFileName, fd.dwFileAttributes, p);
      } while (FindNextFileW(b, &fd));
      FindClose(b);
    }
  }
  if (es_carpeta(a)) {
    // A link to a folder goes as a folder entry, without touching what it names.
    if (!RemoveDirectoryW(w.c_str())) falla("borrar", p);
    return;
  }
  if (DeleteFileW(w.c_str())) return;
  DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED && quita_atributos(w) && DeleteFileW(w.c_str())) return;
  falla("borrar", p, e);
}

void recorre_w(std::wstring& w, std::string& rel, const std::function<void(std::string_view, Tipo)>& visita) {
  WIN32_FIND_DATAW fd{};
  const std::size_t base_w = w.size(), base = rel.size();
  HANDLE b = FindFirstFileExW((w + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (b == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring_view n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    const DWORD a = fd.dwFileAttributes;
    // The listing gives the tag of a reparse point in dwReserved0.
    Tipo t = con_reparacion(a) && etiqueta_de_enlace(fd.dwReserved0) ? Tipo::enlace
             : es_carpeta(a)                                          ? Tipo::carpeta
                                                                      : Tipo::fichero;
    rel.resize(base);
    if (base > 0) rel += '/';
    rel += utf8_de_ancho(n);
    visita(rel, t);
    if (t == Tipo::carpeta) {
      w.resize(base_w);
      w += L'\\';
      w += n;
      recorre_w(w, rel, visita);
      w.resize(base_w);
    }
  } while (FindNextFileW(b, &fd));
  FindClose(b);
  rel.resize(base);
}

}  // namespace

bool borra_todo(const fs::path& p) {
  VigiaFichero v({.que = OpFichero::borra_todo, .ruta = &p});
  if (int e = v.inyectado()) falla("borrar", p, static_cast<DWORD>(e));
  std::wstring w = ruta_win(p);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
    falla("borrar", p, e);
  }
  borra_entrada(w, a, p);
  v.hecho();
  return true;
}

void recorre_carpeta(const fs::path& carpeta, const std::function<void(std::string_view rel, Tipo tipo)>& visita) {
  std::wstring w = ruta_win(carpeta);
  while (w.size() > longitud_raiz(w) && w.back() == L'\\') w.pop_back();
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) falla("leer la carpeta", carpeta);
  if (!es_carpeta(a)) falla("leer la carpeta", carpeta, ERROR_DIRECTORY);
  std::string rel;
  recorre_w(w, rel, visita);
}

char32_t mayuscula_de_nombre(char32_t c) {
  wchar_t origen[2];
  int n = 1;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  if (c >= 0x10000) {
    origen[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    origen[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    origen[0] = static_cast<wchar_t>(c);
  }
  wchar_t destino[4] = {};
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, origen, n, destino, 4, nullptr, nullptr, 0);
  if (m == 1) return destino[0];
  if (m == 2 && destino[0] >= 0xD800 && destino[0] < 0xDC00) {
    return 0x10000 + ((static_cast<char32_t>(destino[0]) - 0xD800) << 10) + (destino[1] - 0xDC00);
  }
  return c;
}

struct AtributosBajo::Estado {
  // The folder's \\?\ form and a separator; each file's name goes after it.
  std::wstring ruta;
  std::size_t base = 0;
};

AtributosBajo::AtributosBajo(const fs::path& raiz) : e_(std::make_unique<Estado>()) {
  e_->ruta = ruta_win(raiz);
  if (e_->ruta.empty() || e_->ruta.back() != L'\\') e_->ruta += L'\\';
  e_->base = e_->ruta.size();
}

AtributosBajo::~AtributosBajo() = default;

std::optional<Atributos> AtributosBajo::de(std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  Estado& e = *e_;
  e.ruta.resize(e.base);
  e.ruta += ancho_de_utf8(rel);
  // The \\?\ form is taken as it stands: only backslashes separate there.
  std::replace(e.ruta.begin() + static_cast<std::ptrdiff_t>(e.base), e.ruta.end(), L'/', L'\\');
  Datos d{};
  DWORD error = 0;
  if (!datos_de(e.ruta, d, error) || es_carpeta(d.atributos)) return std::nullopt;
  return d.a;
}

std::optional<fs::path> ruta_real(const fs::path& p) {
  // Backup semantics: folders open too. Links are followed by the open itself.
  HANDLE h = CreateFileW(ruta_win(p).c_str(), FILE_READ_ATTRIBUTES, kCompartir, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring w(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, w.data(), static_cast<DWORD>(w.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n < w.size()) {
      w.resize(n);
      break;
    }
    w.resize(n);  // too small: n counts the terminator as well
  }
  CloseHandle(h);
  return fs::path(w);
}

bool esta_dentro(const fs::path& p, const fs::path& carpeta) {
  std::wstring s = p.native(), c = carpeta.native();
  std::replace(s.begin(), s.end(), L'/', L'\\');
  std::replace(c.begin(), c.end(), L'/', L'\\');
  while (!c.empty() && c.back() == L'\\') c.pop_back();
  if (s.size() <= c.size() + 1 || s[c.size()] != L'\\') return false;
  return CompareStringOrdinal(s.data(), static_cast<int>(c.size()), c.data(), static_cast<int>(c.size()), TRUE) ==
         CSTR_EQUAL;
}

void fija_hora_modificacion(const fs::path& p, std::int64_t mtime_ns) {
  // Floor division to 100 ns ticks: the integer Linux gives back for the same time.
  std::int64_t ticks = mtime_ns / 100 - (mtime_ns % 100 < 0 ? 1 : 0) + 116444736000000000LL;
  FILETIME ft{static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu),
              static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  VigiaFichero v({.que = OpFichero::hora, .ruta = &p, .n = mtime_ns});
  if (int e = v.inyectado()) falla("fijar la hora de", p, static_cast<DWORD>(e));
  HANDLE h = CreateFileW(ruta_win(p).c_str(), FILE_WRITE_ATTRIBUTES, kCompartir, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) falla("fijar la hora de", p);
  BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) falla("fijar la hora de", p, e);
  v.hecho();
}

void reemplaza(const fs::path& origen, const fs::path& destino) {
  VigiaFichero v({.que = OpFichero::renombra, .ruta = &origen, .destino = &destino});
  if (int e = v.inyectado()) falla("renombrar", origen, static_cast<DWORD>(e));
  const std::wstring o = ruta_win(origen), d = ruta_win(destino);
  DWORD e = con_espera(
      [&] {
        DWORD r = renombra(o, d);
        if (r == ERROR_ACCESS_DENIED && quita_atributos(d)) r = renombra(o, d);
        return r;
      },
      {&o, &d});
  if (e != ERROR_SUCCESS) falla("renombrar", origen, e);
  v.hecho();
}

bool traslada(const fs::path& origen, const fs::path& destino) {
  VigiaFichero v({.que = OpFichero::renombra, .ruta = &origen, .destino = &destino});
  if (int e = v.inyectado()) falla("mover", origen, static_cast<DWORD>(e));
  const std::wstring o = ruta_win(origen), d = ruta_win(destino);
  // No MOVEFILE_REPLACE_EXISTING: what stands at the new name stays, and the move
  // is refused. Without MOVEFILE_COPY_ALLOWED a move to another volume is refused
  // too, rather than copied and deleted.
  DWORD e = con_espera([&]() -> DWORD { return MoveFileExW(o.c_str(), d.c_str(), 0) ? ERROR_SUCCESS : GetLastError(); },
                       {&o});
  if (e == ERROR_SUCCESS) {
    v.hecho();
    return true;
  }
  if (e == ERROR_NOT_SAME_DEVICE) return false;
  falla("mover", origen, e);
}

bool borra(const fs::path& p, bool esperar) {
  VigiaFichero v({.que = OpFichero::borra, .ruta = &p});
  if (int e = v.inyectado()) falla("borrar", p, static_cast<DWORD>(e));
  const std::wstring w = ruta_win(p);
  auto intento = [&]() -> DWORD {
    if (DeleteFileW(w.c_str())) return ERROR_SUCCESS;
    DWORD r = GetLastError();
    if (r == ERROR_ACCESS_DENIED && quita_atributos(w)) {
      if (DeleteFileW(w.c_str())) return ERROR_SUCCESS;
      r = GetLastError();
    }
    return r;
  };
  DWORD e = esperar ? con_espera(intento, {&w}) : intento();
  if (e == ERROR_SUCCESS) {
    v.hecho();
    return true;
  }
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
  falla("borrar", p, e);
}

// NTFS journals the changes of a folder's entries in order with the rest of the
// volume's metadata; its log reaches the device lazily, so a change may be lost
// to a power cut but never kept out of order. There is no commit of a folder a
// player's process may ask for (flushing a folder handle needs rights it does not
// have): callers rely on that order alone (docs/GUARANTEES.md, durability).
void confirma_carpeta(const fs::path& carpeta) {
  VigiaFichero v({.que = OpFichero::confirma_carpeta, .ruta = &carpeta});
  if (int e = v.inyectado()) falla("confirmar en disco la carpeta", carpeta, static_cast<DWORD>(e));
  v.hecho();
}

// Own loop rather than fs::create_directories, which goes through paths of at most
// 260 characters.
void crea_carpetas(const fs::path& p) {
  VigiaFichero v({.que = OpFichero::crea_carpetas, .ruta = &p});
  if (int e = v.inyectado()) falla("crear la carpeta", p, static_cast<DWORD>(e));
  std::wstring w = ruta_win(p);
  std::size_t raiz = longitud_raiz(w);
  while (w.size() > raiz && w.back() == L'\\') w.pop_back();
  // The deepest folder that exists, then every missing one below it in turn.
  std::vector<std::size_t> faltan;
  for (std::size_t fin = w.size(); fin > raiz;) {
    std::wstring parte = w.substr(0, fin);
    DWORD a = GetFileAttributesW(parte.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!es_carpeta(a)) falla("crear la carpeta", p, ERROR_ALREADY_EXISTS);
      break;
    }
    faltan.push_back(fin);
    std::size_t barra = w.rfind(L'\\', fin - 1);
    if (barra == std::wstring::npos || barra < raiz) break;
    fin = barra;
  }
  for (auto it = faltan.rbegin(); it != faltan.rend(); ++it) {
    std::wstring parte = w.substr(0, *it);
    if (CreateDirectoryW(parte.c_str(), nullptr)) continue;
    DWORD e = GetLastError();
    // Another thread or process may have made it meanwhile.
    DWORD a = GetFileAttributesW(parte.c_str());
    if (e == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && es_carpeta(a)) continue;
    falla("crear la carpeta", p, e);
  }
  v.hecho();
}

bool enlaza(const fs::path& existente, const fs::path& nuevo) {
  VigiaFichero v({.que = OpFichero::enlaza, .ruta = &existente, .destino = &nuevo});
  if (v.inyectado() != 0) return false;
  const std::wstring e = ruta_win(existente), n = ruta_win(nuevo);
  if (con_espera([&]() -> DWORD { return CreateHardLinkW(n.c_str(), e.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError(); },
                 {&e}) != ERROR_SUCCESS) {
    return false;
  }
  v.hecho();
  return true;
}

// The access list goes over as it is, protected from the folder's inheritance
// when the model's was: a list the player narrowed stays narrow.
void iguala_permisos(const fs::path& modelo, const fs::path& p) {
  PACL lista = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring m = ruta_win(modelo), w = ruta_win(p);
  DWORD e = GetNamedSecurityInfoW(m.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &lista,
                                  nullptr, &sd);
  if (e != ERROR_SUCCESS) falla("leer los permisos de", modelo, e);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool protegida = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  e = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION |
                                (protegida ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION),
                            nullptr, nullptr, lista, nullptr);
  LocalFree(sd);
  if (e != ERROR_SUCCESS) falla("fijar los permisos de", p, e);
}

void anade_fichero(const fs::path& p, std::string_view datos) {
  VigiaFichero v({.que = OpFichero::anade, .ruta = &p, .n = static_cast<std::int64_t>(datos.size()), .datos = datos.data()});
  if (int e = v.inyectado()) falla("escribir en", p, static_cast<DWORD>(e));
  // Append-only access: every write lands at the end, even with other writers.
  HANDLE h = CreateFileW(ruta_win(p).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kCompartir, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) falla("abrir", p);
  if (manija_es_enlace(h) || GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    no_es_archivo(p);
  }
  const char* d = datos.data();
  std::size_t n = datos.size();
  while (n > 0) {
    DWORD escritos = 0;
    if (!WriteFile(h, d, static_cast<DWORD>(std::min(n, kPieza)), &escritos, nullptr) || escritos == 0) {
      DWORD e = escritos == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError();
      CloseHandle(h);
      falla("escribir en", p, e);
    }
    d += escritos;
    n -= escritos;
  }
  if (!CloseHandle(h)) falla("cerrar", p);
  v.hecho();
}

Cerrojo::~Cerrojo() { CloseHandle(manija(h_)); }

std::unique_ptr<Cerrojo> Cerrojo::intenta(const fs::path& p) {
  VigiaFichero v({.que = OpFichero::cerrojo, .ruta = &p});
  if (int e = v.inyectado()) falla("abrir", p, static_cast<DWORD>(e));
  HANDLE h = CreateFileW(ruta_win(p).c_str(), GENERIC_READ | GENERIC_WRITE, kCompartir, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) falla("abrir", p);
  if (manija_es_enlace(h)) {
    CloseHandle(h);
    no_es_archivo(p);
  }
  v.hecho();
  // Locks belong to the handle: a second one of this same process is refused too.
  OVERLAPPED ov{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return std::unique_ptr<Cerrojo>(new Cerrojo(reinterpret_cast<std::intptr_t>(h)));
  }
  DWORD e = GetLastError();
  CloseHandle(h);
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return nullptr;
  falla("bloquear", p, e);
}

Fichero::Fichero(const fs::path& p, Modo modo) : ruta_(p) {
  VigiaFichero v({.que = modo == Modo::crear ? OpFichero::crea : OpFichero::abre, .ruta = &p, .fichero = this,
                  .modo = modo});
  if (int e = v.inyectado()) falla("abrir", p, static_cast<DWORD>(e));
  const std::wstring w = ruta_win(p);
  DWORD acceso = GENERIC_READ | GENERIC_WRITE;
  DWORD disposicion = OPEN_EXISTING;
  DWORD banderas = FILE_ATTRIBUTE_NORMAL;
  switch (modo) {
    case Modo::leer: acceso = GENERIC_READ; break;
    case Modo::leer_propio:
      acceso = GENERIC_READ;
      banderas |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case Modo::leer_escribir: banderas |= FILE_FLAG_OPEN_REPARSE_POINT; break;
    case Modo::crear:
      disposicion = CREATE_NEW;
      banderas |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  // To create, what stands there goes first (a link as itself), so the new file is
  // made where the name is and nowhere else; a program holding it is waited out
  // like any other hold. A folder stays, and the creation says so.
  auto quita_previo = [&]() -> DWORD {
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
    const bool carpeta = es_carpeta(a);
    if (carpeta && !(con_reparacion(a) && es_enlace(w))) return ERROR_SUCCESS;
    if (carpeta ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())) return ERROR_SUCCESS;
    DWORD r = GetLastError();
    if (r == ERROR_ACCESS_DENIED && !carpeta && quita_atributos(w)) {
      if (DeleteFileW(w.c_str())) return ERROR_SUCCESS;
      r = GetLastError();
    }
    return r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : r;
  };
  HANDLE h = INVALID_HANDLE_VALUE;
  auto abre = [&] {
    if (modo == Modo::crear) {
      if (DWORD r = quita_previo(); r != ERROR_SUCCESS) return r;
    }
    h = CreateFileW(w.c_str(), acceso, kCompartir, nullptr, disposicion, banderas, nullptr);
    return h != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
  };
  DWORD e = con_espera(
      [&] {
        DWORD r = abre();
        if (r == ERROR_ACCESS_DENIED && modo != Modo::leer && modo != Modo::leer_propio && quita_atributos(w))
          r = abre();
        return r;
      },
      {&w});
  if (e != ERROR_SUCCESS) falla("abrir", p, e);
  if ((banderas & FILE_FLAG_OPEN_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) &&
        con_reparacion(info.FileAttributes)) {
      CloseHandle(h);
      if (etiqueta_de_enlace(info.ReparseTag)) no_es_archivo(p);
      // Stored another way (a cloud placeholder, say): opened as the file it is.
      disposicion = OPEN_EXISTING;
      banderas = FILE_ATTRIBUTE_NORMAL;
      e = con_espera(abre, {&w});
      if (e != ERROR_SUCCESS) falla("abrir", p, e);
    }
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    no_es_archivo(p);
  }
  h_ = reinterpret_cast<std::intptr_t>(h);
  v.hecho();
}

Fichero::~Fichero() {
  if (h_ == -1) return;
  VigiaFichero v({.que = OpFichero::cierra, .ruta = &ruta_, .fichero = this});
  CloseHandle(manija(h_));
  v.hecho();
}

void Fichero::cierra() {
  if (h_ == -1) return;
  VigiaFichero v({.que = OpFichero::cierra, .ruta = &ruta_, .fichero = this});
  BOOL ok = CloseHandle(manija(h_));
  DWORD e = ok ? ERROR_SUCCESS : GetLastError();
  h_ = -1;
  if (v.inyectado() != 0) e = static_cast<DWORD>(v.inyectado());
  if (e != ERROR_SUCCESS) falla("cerrar", ruta_, e);
  v.hecho();
}

std::size_t Fichero::lee(void* destino, std::size_t n) {
  VigiaFichero v({.que = OpFichero::lee, .ruta = &ruta_, .fichero = this, .desplazamiento = -1,
                  .n = static_cast<std::int64_t>(n)});
  if (int e = v.inyectado()) falla("leer", ruta_, static_cast<DWORD>(e), true);
  DWORD leidos = 0;
  DWORD pedir = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(manija(h_), destino, pedir, &leidos, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    falla("leer", ruta_, GetLastError(), true);
  }
  v.hecho();
  return leidos;
}

std::size_t Fichero::lee_en(std::int64_t desplazamiento, void* destino, std::size_t n) {
  VigiaFichero v({.que = OpFichero::lee, .ruta = &ruta_, .fichero = this, .desplazamiento = desplazamiento,
                  .n = static_cast<std::int64_t>(n)});
  if (int e = v.inyectado()) falla("leer", ruta_, static_cast<DWORD>(e), true);
  OVERLAPPED ov{};
  auto d = static_cast<std::uint64_t>(desplazamiento);
  ov.Offset = static_cast<DWORD>(d & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(d >> 32);
  DWORD leidos = 0;
  if (!ReadFile(manija(h_), destino, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &leidos, &ov)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    falla("leer", ruta_, GetLastError(), true);
  }
  v.hecho();
  return leidos;
}

void Fichero::escribe_en(std::int64_t desplazamiento, const void* datos, std::size_t n) {
  VigiaFichero v({.que = OpFichero::escribe, .ruta = &ruta_, .fichero = this, .desplazamiento = desplazamiento,
                  .n = static_cast<std::int64_t>(n), .datos = datos});
  if (int e = v.inyectado()) falla("escribir en", ruta_, static_cast<DWORD>(e));
  const char* p = static_cast<const char*>(datos);
  while (n > 0) {
    // The offset goes with each write, so no shared file position is involved.
    OVERLAPPED ov{};
    auto d = static_cast<std::uint64_t>(desplazamiento);
    ov.Offset = static_cast<DWORD>(d & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(d >> 32);
    DWORD escritos = 0;
    if (!WriteFile(manija(h_), p, static_cast<DWORD>(std::min(n, kPieza)), &escritos, &ov)) {
      falla("escribir en", ruta_);
    }
    if (escritos == 0) falla("escribir en", ruta_, ERROR_WRITE_FAULT);
    p += escritos;
    n -= escritos;
    desplazamiento += escritos;
  }
  v.hecho();
}

void Fichero::vuelca() {}

void Fichero::confirma() {
  VigiaFichero v({.que = OpFichero::confirma, .ruta = &ruta_, .fichero = this});
  if (int e = v.inyectado()) falla("confirmar en disco", ruta_, static_cast<DWORD>(e));
  if (!FlushFileBuffers(manija(h_))) falla("confirmar en disco", ruta_);
  v.hecho();
}

void Fichero::fija_longitud(std::int64_t n) {
  VigiaFichero v({.que = OpFichero::longitud, .ruta = &ruta_, .fichero = this, .n = n});
  if (int e = v.inyectado()) falla("fijar la longitud de", ruta_, static_cast<DWORD>(e));
  // SetEndOfFile cuts at the file position; the position is put back afterwards,
  // as ftruncate leaves it.
  LARGE_INTEGER cero{}, antes{}, li{};
  li.QuadPart = n;
  if (!SetFilePointerEx(manija(h_), cero, &antes, FILE_CURRENT) ||
      !SetFilePointerEx(manija(h_), li, nullptr, FILE_BEGIN) || !SetEndOfFile(manija(h_)) ||
      !SetFilePointerEx(manija(h_), antes, nullptr, FILE_BEGIN)) {
    falla("fijar la longitud de", ruta_);
  }
  v.hecho();
}

Identidad Fichero::identidad() {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(manija(h_), &fi)) falla("leer los atributos de", ruta_);
  return identidad_de(fi);
}

std::int64_t Fichero::tam() {
  LARGE_INTEGER li{};
  if (!GetFileSizeEx(manija(h_), &li)) falla("leer los atributos de", ruta_);
  return li.QuadPart;
}

}  // namespace tvh
