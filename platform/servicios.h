// Operating-system services of the controller: the single-instance lock, the
// server probe, free disk space, processes and ending the process.
// Backends: servicios_posix.cc, servicios_win32.cc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tvh {

namespace fs = std::filesystem;

// --- Sockets ---
// A TCP listening socket on 127.0.0.1:puerto with a backlog of 1 and no address
// reuse; -1 when bind or listen failed with a system error (port busy). Throws
// Error when the socket cannot even be created.
std::intptr_t escucha_local(int puerto);
void cierra_socket(std::intptr_t s);
// True when a TCP connection to host:puerto opens within `segundos` (each resolved
// address tried in turn with that time-out). Closed at once, nothing sent.
bool conecta_tcp(const std::string& host, int puerto, double segundos);

// --- Disk ---
// Free bytes of the volume holding `p` (the total free, not the caller's quota);
// none when the volume cannot be queried.
std::optional<std::int64_t> espacio_libre(const fs::path& p);

// --- Processes ---
struct ResultadoProceso {
  int codigo = -1;
  std::string salida;  // standard output
  std::string error;   // standard error
};
// Runs `programa` (found on the search path) with `argumentos`, without a window,
// capturing its output, with `entorno_extra` added to this process's environment.
// Throws Error when it cannot start, or when it runs longer than `segundos` (it is
// then ended).
ResultadoProceso ejecuta(const std::string& programa, const std::vector<std::string>& argumentos,
                         const std::map<std::string, std::string>& entorno_extra, double segundos);
// Starts `programa` detached with `argumentos` in `carpeta`, inheriting no handles.
// Throws Error when it cannot start.
void lanza_separado(const fs::path& programa, const std::vector<std::string>& argumentos, const fs::path& carpeta);

// Ends this process at once with `codigo`: no exit handlers, no waiting for threads.
[[noreturn]] void termina_ya(int codigo);

// Declares the process DPI aware where the platform has such a notion; failures ignored.
void declara_dpi();

}  // namespace tvh
