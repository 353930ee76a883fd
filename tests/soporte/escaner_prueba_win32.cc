// Stands in for an antivirus scanner or an indexer in tests: every file that
// appears or changes below the folder it watches is opened at once, sharing
// reading and writing but not deletion, and held for a while, as such programs do
// with each freshly written file. Until it is ended.
//   tvh-escaner-prueba <carpeta> <ms>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Reloj = std::chrono::steady_clock;
using Firma = std::tuple<ULONGLONG, ULONGLONG, ULONGLONG>;  // size, creation, last write

ULONGLONG entero(DWORD alto, DWORD bajo) { return static_cast<ULONGLONG>(alto) << 32 | bajo; }

// Every file below `carpeta` with what tells one version of it from the next.
void mira(const std::wstring& carpeta, std::map<std::wstring, Firma>& vistos) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((carpeta + L"\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring nombre = d.cFileName;
    if (nombre == L"." || nombre == L"..") continue;
    const std::wstring ruta = carpeta + L"\\" + nombre;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      mira(ruta, vistos);
    } else {
      vistos[ruta] = {entero(d.nFileSizeHigh, d.nFileSizeLow),
                      entero(d.ftCreationTime.dwHighDateTime, d.ftCreationTime.dwLowDateTime),
                      entero(d.ftLastWriteTime.dwHighDateTime, d.ftLastWriteTime.dwLowDateTime)};
    }
  } while (FindNextFileW(h, &d));
  FindClose(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring carpeta = argv[1];
  const auto retencion = std::chrono::milliseconds(_wtoi(argv[2]));
  std::map<std::wstring, Firma> conocidos;
  struct Retenido {
    HANDLE h;
    Reloj::time_point hasta;
  };
  std::map<std::wstring, Retenido> retenidos;
  for (;;) {
    const auto ahora = Reloj::now();
    for (auto it = retenidos.begin(); it != retenidos.end();) {
      if (it->second.hasta > ahora) {
        ++it;
        continue;
      }
      CloseHandle(it->second.h);
      it = retenidos.erase(it);
    }
    std::map<std::wstring, Firma> vistos;
    mira(carpeta, vistos);
    for (const auto& [ruta, firma] : vistos) {
      auto k = conocidos.find(ruta);
      if ((k != conocidos.end() && k->second == firma) || retenidos.count(ruta) != 0) continue;
      HANDLE h = CreateFileW(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;  // gone again, or held by its writer: the next look
      retenidos[ruta] = {h, Reloj::now() + retencion};
      conocidos[ruta] = firma;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
