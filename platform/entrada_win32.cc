// Arguments arrive as UTF-16 (linked with -municode) so that any folder name a
// player types reaches the program intact, whatever the ANSI code page.
#include <windows.h>

#include <delayimp.h>

#include <string>

#include "platform/dll_win32.h"
#include "platform/entrada.h"
#include "platform/sistema.h"
#include "platform/texto_win32.h"

namespace {

// The delay-load helper asks here before it loads a DLL by bare name (which would
// search the program's folder first): System32 alone. Defined in this object, which
// every program links, so that the runtime's empty default is never taken.
FARPROC WINAPI antes_de_cargar(unsigned aviso, PDelayLoadInfo info) {
  if (aviso != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  std::wstring nombre;
  for (const char* c = info->szDll; *c != '\0'; ++c) nombre.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  return reinterpret_cast<FARPROC>(tvh::carga_de_sistema(nombre.c_str()));
}

}  // namespace

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = antes_de_cargar;
}

int wmain(int argc, wchar_t** argv) {
  tvh::protege_busqueda_dll();
  // The tools print UTF-8; the console shows it as such only when told.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> argumentos;
  argumentos.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) argumentos.push_back(tvh::utf8_de_ancho(argv[i]));
  tvh::fija_argumentos(argumentos);
  return tvh::principal(std::move(argumentos));
}
