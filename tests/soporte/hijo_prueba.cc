// Child process for the process tests. Usage:
//   tvh-hijo-prueba <informe|-> <espera_ms> [argumentos...]
// Waits espera_ms, then reports what it received, one "clave<TAB>valor" per line:
// working folder, session, where standard input comes from, the open descriptors
// and each argument. A report file is written whole (temporary, then renamed), so a
// test that sees it sees all of it; "-" writes to standard output.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string descriptores_abiertos() {
  std::string lista;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  int propio = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::stoi(e->d_name) == propio) continue;
    lista += (lista.empty() ? "" : ",") + std::string(e->d_name);
  }
  ::closedir(d);
  return lista;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: tvh-hijo-prueba <informe|-> <espera_ms> [argumentos...]\n";
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
  std::ostringstream o;
  std::error_code ec;
  o << "cwd\t" << std::filesystem::current_path(ec).string() << "\n";
  o << "sid\t" << ::getsid(0) << "\n";
  o << "entrada\t" << std::filesystem::read_symlink("/proc/self/fd/0", ec).string() << "\n";
  o << "fds\t" << descriptores_abiertos() << "\n";
  for (int i = 3; i < argc; ++i) o << "arg\t" << argv[i] << "\n";
  std::string destino = argv[1];
  if (destino == "-") {
    std::cout << o.str();
    return 0;
  }
  std::string temporal = destino + ".tmp";
  std::ofstream(temporal, std::ios::binary) << o.str();
  return std::rename(temporal.c_str(), destino.c_str()) == 0 ? 0 : 1;
}
