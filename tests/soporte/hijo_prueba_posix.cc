// tvh-hijo-prueba on POSIX: sessions, descriptors and /proc.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/soporte/hijo_prueba.h"

extern char** environ;

namespace hijo {

namespace {

std::string descriptores_abiertos() {
  std::string lista;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  int propio = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // Reading the directory opens a descriptor of its own, which would show up in the list. With
    // 0, 1 and 2 open and the directory on 3, the result is "0,1,2".
    if (std::stoi(e->d_name) == propio) continue;
    lista += (lista.empty() ? "" : ",") + std::string(e->d_name);
  }
  ::closedir(d);
  return lista;
}

}  // namespace

std::string entrada() {
  std::error_code ec;
  // With the error code given, a link that cannot be read yields an empty string instead of an
  // exception.
  std::string s = std::filesystem::read_symlink("/proc/self/fd/0", ec).string();
  return s == "/dev/null" ? "nulo" : s;
}

std::vector<std::pair<std::string, std::string>> propios() {
  return {{"sid", std::to_string(::getsid(0))}, {"fds", descriptores_abiertos()}};
}

std::vector<std::string> entorno() {
  std::vector<std::string> v;
  for (char** e = environ; *e != nullptr; ++e) v.emplace_back(*e);
  return v;
}

std::string lanza_nieto(const std::string& yo, int ms) {
  std::string guion = "-", espera = std::to_string(ms), programa = yo;
  // argv needs writable char pointers, hence the local strings, which must outlive the spawn call.
  char* argv[] = {programa.data(), guion.data(), espera.data(), nullptr};
  pid_t pid = -1;
  // With no file actions, the child inherits the standard descriptors as they are.
  if (posix_spawn(&pid, programa.c_str(), nullptr, nullptr, argv, environ) != 0) return "?";
  return std::to_string(pid);
}

// Gone, or a zombie nobody reaps yet: either way no longer running.
bool vivo(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string linea;
  if (!std::getline(f, linea)) return false;
  // The command name stands in parentheses and may itself contain ")", so the search runs from the
  // end. In "12 (a) b) Z 1" the state letter is two places after the last one.
  auto cierre = linea.rfind(')');
  return cierre == std::string::npos || cierre + 2 >= linea.size() || linea[cierre + 2] != 'Z';
}

void mata(const std::string& pid) { ::kill(std::stoi(pid), SIGKILL); }

void salida_binaria() {}

}  // namespace hijo

int main(int argc, char** argv) { return hijo::principal(std::vector<std::string>(argv, argv + argc)); }
