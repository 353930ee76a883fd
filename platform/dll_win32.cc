#include "platform/dll_win32.h"

#include <windows.h>

#include <cstddef>
#include <string>

namespace tvh {

void protege_busqueda_dll() {
  using Fija = BOOL(WINAPI*)(DWORD);
  // Looked up, not imported: a missing entry point would stop the program from
  // starting at all on a Windows 7 without the update.
  if (HMODULE k = GetModuleHandleW(L"kernel32.dll")) {
    if (FARPROC f = GetProcAddress(k, "SetDefaultDllDirectories")) {
      reinterpret_cast<Fija>(reinterpret_cast<void (*)()>(f))(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
  }
  SetDllDirectoryW(L"");
  const std::string lista = TVH_DLL_RETARDADAS;
  for (std::size_t i = 0; i < lista.size();) {
    std::size_t j = lista.find(',', i);
    if (j == std::string::npos) j = lista.size();
    const std::wstring nombre(lista.begin() + static_cast<std::ptrdiff_t>(i), lista.begin() + static_cast<std::ptrdiff_t>(j));
    carga_de_sistema((nombre + L".dll").c_str());
    i = j + 1;
  }
}

void* carga_de_sistema(const wchar_t* nombre) {
  if (HMODULE h = LoadLibraryExW(nombre, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return h;
  // The flag is unknown before KB2533623: the full path then, with its
  // dependencies looked for in System32 first.
  if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  wchar_t sistema[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sistema, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  const std::wstring ruta = std::wstring(sistema, n) + L"\\" + nombre;
  return LoadLibraryExW(ruta.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace tvh
