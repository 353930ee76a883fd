// Starting the game's connector in a hidden console and looking for the game's
// process. Backends: consola_posix.cc, consola_win32.cc.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvh {

namespace fs = std::filesystem;

// What to start. Windows runs `linea` (the command processor's full command line,
// which redirects the output itself) with CREATE_NEW_CONSOLE and a hidden window;
// where there is no command processor, `programa` runs with `argumentos` and its
// standard output and error go to `salida` (nowhere when it is empty).
struct OrdenConsola {
  std::string linea;
  fs::path programa;
  std::vector<std::string> argumentos;
  fs::path salida;
  fs::path carpeta;                           // working folder
  std::map<std::string, std::string> entorno;  // the whole environment of the child
};

// A started process. Owned by one thread.
class Proceso {
 public:
  virtual ~Proceso() = default;
  // Its exit status once it has ended; none while it runs.
  virtual std::optional<int> termino() = 0;
  // Ends it at once, with whatever it started that is still running: the new
  // build lanza_vigilado started; the command processor, the connector and what
  // they started when the game never came (inicia_consola). A connector that
  // brought the game up is never ended, nor is anything that asked to leave its
  // process tree.
  virtual void mata() {}
};

// Throws Error with the system's text when the process cannot start. The process
// and its descendants stay together (a job object on Windows, a session of their
// own on POSIX) so that `mata` reaches them all; nothing ends them otherwise, and
// they outlive the launcher.
std::unique_ptr<Proceso> inicia_consola(const OrdenConsola& orden);

// True when a process whose image name is `imagen` (compared without regard to
// case) is running in this user's session (on POSIX: as this user). Any failure
// answers false.
bool proceso_en_marcha(const std::string& imagen);

// This process's environment, name to value.
std::map<std::string, std::string> entorno_propio();

}  // namespace tvh
