// The per-platform pieces of tvh-hijo-prueba (hijo_prueba_posix.cc,
// hijo_prueba_win32.cc); the rest is hijo_prueba.cc.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hijo {

// The whole program, once the entry point has the arguments as UTF-8.
int principal(const std::vector<std::string>& args);

// "nulo" when standard input is the null device; otherwise what it is.
std::string entrada();
// What only this platform can tell ("sid", "fds" on POSIX).
std::vector<std::pair<std::string, std::string>> propios();
// Every "NOMBRE=valor" of the environment.
std::vector<std::string> entorno();
// Starts this program again as "<yo> - <ms>" sharing our standard handles; its pid.
std::string lanza_nieto(const std::string& yo, int ms);
bool vivo(const std::string& pid);
void mata(const std::string& pid);
// Standard output and error pass bytes unchanged.
void salida_binaria();

}  // namespace hijo
