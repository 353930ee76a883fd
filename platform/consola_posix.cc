#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "platform/causas.h"
#include "platform/consola.h"
#include "platform/error.h"

extern char** environ;

namespace tvh {

namespace {

class ProcesoPosix : public Proceso {
 public:
  explicit ProcesoPosix(pid_t pid) : pid_(pid) {}
  ~ProcesoPosix() override {
    // The game's connector outlives the launcher's interest in it; reap it later
    // if it has already ended, never kill it.
    if (!codigo_) waitpid(pid_, nullptr, WNOHANG);
  }
  // The connector leads a session and a process group of its own: the group is
  // it and whatever it started that stayed. The group's number stays its own
  // while any of them lives, reaped or not.
  void mata() override {
    ::kill(-pid_, SIGKILL);
    if (!codigo_) {
      int st = 0;
      if (waitpid(pid_, &st, 0) == pid_) codigo_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
  std::optional<int> termino() override {
    if (codigo_) return codigo_;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) codigo_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return codigo_;
  }

 private:
  pid_t pid_;
  std::optional<int> codigo_;
};

std::string minusculas(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::unique_ptr<Proceso> inicia_consola(const OrdenConsola& orden) {
  std::vector<std::string> textos_env;
  for (const auto& [k, v] : orden.entorno) textos_env.push_back(k + "=" + v);
  std::vector<char*> env;
  for (std::string& s : textos_env) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> args{orden.programa.string()};
  args.insert(args.end(), orden.argumentos.begin(), orden.argumentos.end());
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t acc;
  posix_spawn_file_actions_init(&acc);
  posix_spawn_file_actions_addopen(&acc, 0, "/dev/null", O_RDONLY, 0);
  // Never through a link, never held by a pipe: the caller gave a plain file or none.
  posix_spawn_file_actions_addopen(&acc, 1, orden.salida.empty() ? "/dev/null" : orden.salida.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644);
  posix_spawn_file_actions_adddup2(&acc, 1, 2);
  posix_spawn_file_actions_addchdir_np(&acc, orden.carpeta.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: like a new console, it does not share the launcher's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int r = posix_spawn(&pid, argv[0], &acc, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&acc);
  posix_spawnattr_destroy(&attr);
  if (r != 0) throw Error(orden.programa.string() + ": " + texto_errno(r));
  return std::make_unique<ProcesoPosix>(pid);
}

bool proceso_en_marcha(const std::string& imagen) {
  try {
    const std::string buscado = minusculas(imagen);
    DIR* d = opendir("/proc");
    if (d == nullptr) return false;
    bool visto = false;
    while (dirent* e = readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::string base = std::string("/proc/") + e->d_name;
      // Only this user's: another one signed in may be playing from another folder.
      struct stat st {};
      if (::stat(base.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      // A game that ended but was not yet reaped by its parent is no game running.
      std::ifstream estado(base + "/stat");
      std::string linea;
      std::getline(estado, linea);
      const std::size_t fin = linea.rfind(')');
      if (fin != std::string::npos && fin + 2 < linea.size() &&
          (linea[fin + 2] == 'Z' || linea[fin + 2] == 'X'))
        continue;
      std::ifstream comm(base + "/comm");
      std::string nombre;
      std::getline(comm, nombre);
      // The kernel keeps 15 characters of the name; the executable's path has all.
      std::error_code ec;
      std::string exe = std::filesystem::read_symlink(base + "/exe", ec).filename().string();
      if (minusculas(nombre) == buscado || (!ec && minusculas(exe) == buscado)) {
        visto = true;
        break;
      }
    }
    closedir(d);
    return visto;
  } catch (...) {
    return false;
  }
}

std::map<std::string, std::string> entorno_propio() {
  std::map<std::string, std::string> m;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    std::size_t k = s.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; of a repeated name the first
    // entry stays.
    if (k != std::string::npos && k > 0) m.emplace(s.substr(0, k), s.substr(k + 1));
  }
  return m;
}

}  // namespace tvh
