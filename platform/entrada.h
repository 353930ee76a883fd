// The program's entry as the platform hands it over. Each executable defines
// `principal`; the backend's own `main` (entrada_posix.cc) or `wmain`
// (entrada_win32.cc, UTF-16 arguments) stores the arguments as UTF-8 with
// fija_argumentos and calls it.
#pragma once

#include <string>
#include <vector>

namespace tvh {

// Every argument, the program name first, as UTF-8. Its result is the exit status.
int principal(std::vector<std::string> argumentos);

}  // namespace tvh
