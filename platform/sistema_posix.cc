/*
 * Answers the process queries from what Linux and its C library offer: the /proc tree, the
 * environment, the password database and the heap.
 */
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/sistema.h"

namespace tvh {

std::filesystem::path imagen_proceso() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error_code overload does not throw, so a failed read of the link ends as an empty path.
  return ec ? std::filesystem::path() : p;
}

std::optional<std::string> variable_entorno(const std::string& nombre) {
  const char* v = std::getenv(nombre.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path carpeta_personal() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // Reached when HOME is unset or empty; the entry belongs to the C library, so its folder is
  // copied into the path.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return std::filesystem::path("/");
}

std::string hora_local() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

bool es_terminal(int descriptor) { return isatty(descriptor) == 1; }

void devuelve_memoria_libre() { malloc_trim(0); }

}  // namespace tvh
