// What the tests of the Win32 window share: whether they run under Wine, whether
// there is a desktop to open windows on, and a message pump that waits for a
// condition.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace tvh::prueba {

inline bool bajo_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Real Windows always has a desktop; Wine needs the X display.
inline bool hay_pantalla() {
  const char* d = std::getenv("DISPLAY");
  return !bajo_wine() || (d != nullptr && *d != '\0');
}

// Runs this thread's messages until `hecho` holds or `ms` milliseconds pass.
inline bool espera(const std::function<bool()>& hecho, int ms = 3000) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (hecho()) return true;
    if (std::chrono::steady_clock::now() > fin) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

}  // namespace tvh::prueba
