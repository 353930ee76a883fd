// Stands in for a DLL a stranger left beside the launcher (in Downloads, say). If
// anything loads it, it leaves a mark beside itself: its own path + ".cargada".
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE yo, DWORD motivo, LPVOID) {
  if (motivo == DLL_PROCESS_ATTACH) {
    wchar_t ruta[MAX_PATH + 16];
    const DWORD n = GetModuleFileNameW(yo, ruta, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      lstrcatW(ruta, L".cargada");
      HANDLE h = CreateFileW(ruta, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  return TRUE;
}
