// Arguments arrive as UTF-16 (linked with -municode) so that any folder name a
// player types reaches the program intact, whatever the ANSI code page.
#include <windows.h>

#include "platform/entrada.h"
#include "platform/sistema.h"
#include "platform/texto_win32.h"

int wmain(int argc, wchar_t** argv) {
  // The tools print UTF-8; the console shows it as such only when told.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> argumentos;
  argumentos.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) argumentos.push_back(tvh::utf8_de_ancho(argv[i]));
  tvh::fija_argumentos(argumentos);
  return tvh::principal(std::move(argumentos));
}
