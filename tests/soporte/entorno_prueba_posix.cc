/*
 * Ends the processes whose executable lies under a folder, sets environment variables and makes
 * thread creation fail, using /proc and glibc's default thread attributes. Processes are killed
 * first and waited for afterwards, so their files are no longer in use when the wait succeeds.
 */
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <thread>

#include "tests/soporte/utiles.h"

namespace tvh::prueba {

namespace {

// Gone, or ended and only waiting for its parent to collect it.
bool terminado(pid_t pid) {
  // Collects the process if it is a child of ours; for others waitpid fails and /proc has to tell.
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string linea;
  if (!std::getline(stat, linea)) return true;
  // The name in parentheses may itself hold a ')', so the last one marks its end: in "42 (a) b) Z
  // 1" the state is Z.
  const std::size_t fin_nombre = linea.rfind(')');
  return fin_nombre == std::string::npos || linea.compare(fin_nombre, 3, ") Z") == 0;
}

}  // namespace

void termina_procesos_de(const fs::path& carpeta) {
  std::error_code ec;
  const fs::path raiz = fs::weakly_canonical(carpeta, ec);
  if (ec || raiz.empty()) return;
  std::vector<pid_t> muertos;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(e->d_name));
      struct stat st {};
      const std::string base = std::string("/proc/") + e->d_name;
      if (pid == ::getpid() || ::stat(base.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      const fs::path exe = fs::read_symlink(base + "/exe", ec);
      if (ec) continue;
      const fs::path rel = exe.lexically_relative(raiz);
      // For the folder /t/a, /t/a/x gives "x" and is kept, while /t/b/x gives "../b/x" and is
      // skipped.
      if (rel.empty() || *rel.begin() == "..") continue;
      if (::kill(pid, SIGKILL) == 0) muertos.push_back(pid);
    }
    ::closedir(d);
  }
  // One deadline of ten seconds is shared by all the processes, not granted to each.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : muertos) {
    while (!terminado(pid) && std::chrono::steady_clock::now() < limite) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void fija_variable(const std::string& nombre, const std::optional<std::string>& valor) {
  if (valor) {
    ::setenv(nombre.c_str(), valor->c_str(), 1);
  } else {
    ::unsetenv(nombre.c_str());
  }
}

// A default stack no address space can hold: pthread_create fails with EAGAIN, as
// when the process is out of threads.
SinHilosNuevos::SinHilosNuevos() {
  pthread_attr_t a;
  if (pthread_getattr_default_np(&a) != 0) return;
  std::size_t antes = 0;
  pthread_attr_getstacksize(&a, &antes);
  // The old size is stored only once the huge default is in force; the destructor takes 0 as
  // nothing to restore.
  if (pthread_attr_setstacksize(&a, std::size_t{1} << 50) == 0 && pthread_setattr_default_np(&a) == 0) pila_ = antes;
  pthread_attr_destroy(&a);
}

SinHilosNuevos::~SinHilosNuevos() {
  if (pila_ == 0) return;
  pthread_attr_t a;
  if (pthread_getattr_default_np(&a) != 0) return;
  pthread_attr_setstacksize(&a, pila_);
  pthread_setattr_default_np(&a);
  pthread_attr_destroy(&a);
}

}  // namespace tvh::prueba
