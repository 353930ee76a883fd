#include <windows.h>
// Defines the known-folder identifiers here rather than linking libuuid for one.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <io.h>
#include <malloc.h>

#include <cstdio>

#include "platform/sistema.h"
#include "platform/texto_win32.h"

namespace tvh {

std::filesystem::path imagen_proceso() {
  // The image may sit on a path longer than MAX_PATH: grow until it fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 65536) return {};
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> variable_entorno(const std::string& nombre) {
  std::wstring n = ancho_de_utf8(nombre);
  std::wstring v(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD r = GetEnvironmentVariableW(n.c_str(), v.data(), static_cast<DWORD>(v.size()));
    // 0 is both "unset" and "set to nothing"; only the error code tells them apart.
    if (r == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (r < v.size()) return utf8_de_ancho(std::wstring_view(v.data(), r));
    v.resize(r);  // r counts the terminator when the buffer was short
  }
}

std::filesystem::path carpeta_personal() {
  if (auto u = variable_entorno("USERPROFILE"); u && !u->empty()) return std::filesystem::path(ancho_de_utf8(*u));
  PWSTR w = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &w)) && w != nullptr) {
    std::filesystem::path p(w);
    CoTaskMemFree(w);
    return p;
  }
  CoTaskMemFree(w);
  auto unidad = variable_entorno("HOMEDRIVE"), camino = variable_entorno("HOMEPATH");
  if (unidad && camino) return std::filesystem::path(ancho_de_utf8(*unidad + *camino));
  return std::filesystem::path(L"C:\\");
}

std::string hora_local() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                        t.wMinute, t.wSecond);
  return std::string(buf, static_cast<std::size_t>(n));
}

bool es_terminal(int descriptor) { return _isatty(descriptor) != 0; }

void devuelve_memoria_libre() { _heapmin(); }

}  // namespace tvh
