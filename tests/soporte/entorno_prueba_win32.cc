/*
 * Ends the processes whose image lies under a folder, by walking a system snapshot and comparing
 * lowercased paths, and sets environment variables through the wide API. Processes that cannot be
 * opened are passed over.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cwctype>
#include <vector>

#include "platform/texto_win32.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

namespace {

std::wstring minusculas(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

void termina_procesos_de(const fs::path& carpeta) {
  std::error_code ec;
  const fs::path raiz = fs::weakly_canonical(carpeta, ec);
  if (ec || raiz.empty()) return;
  std::wstring prefijo = minusculas(raiz.wstring());
  // The closing backslash keeps C:\t\a from also matching C:\t\ab\x.exe.
  if (!prefijo.empty() && prefijo.back() != L'\\') prefijo += L'\\';
  HANDLE foto = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (foto == INVALID_HANDLE_VALUE) return;
  std::vector<HANDLE> muertos;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL hay = Process32FirstW(foto, &e); hay; hay = Process32NextW(foto, &e)) {
    if (e.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                           e.th32ProcessID);
    if (h == nullptr) continue;
    std::wstring ruta(32768, L'\0');
    DWORD largo = static_cast<DWORD>(ruta.size());
    // On success largo holds the length without the terminator, so the unused rest of the buffer
    // is cut off before comparing.
    if (QueryFullProcessImageNameW(h, 0, ruta.data(), &largo) && minusculas(ruta.substr(0, largo)).rfind(prefijo, 0) == 0 &&
        TerminateProcess(h, 1)) {
      // The handle stays open for the wait below; it keeps naming this process even if its id is
      // reused.
      muertos.push_back(h);
    } else {
      CloseHandle(h);
    }
  }
  CloseHandle(foto);
  for (HANDLE h : muertos) {
    // TerminateProcess returns before the process is gone, hence the wait, of up to ten seconds
    // for each one.
    WaitForSingleObject(h, 10000);
    CloseHandle(h);
  }
}

// The process environment that GetEnvironmentVariableW and child processes see.
void fija_variable(const std::string& nombre, const std::optional<std::string>& valor) {
  std::wstring n = ancho_de_utf8(nombre);
  if (valor) {
    std::wstring v = ancho_de_utf8(*valor);
    SetEnvironmentVariableW(n.c_str(), v.c_str());
  } else {
    SetEnvironmentVariableW(n.c_str(), nullptr);
  }
}

// Windows has no per-process default that stops thread creation.
SinHilosNuevos::SinHilosNuevos() = default;
SinHilosNuevos::~SinHilosNuevos() = default;

}  // namespace tvh::prueba
