// Operating-system services of the controller: the single-instance lock, the
// server probe, free disk space, processes and ending the process.
// Backends: servicios_posix.cc, servicios_win32.cc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/consola.h"

namespace tvh {

namespace fs = std::filesystem;

// --- Sockets ---
// Why a port could not be listened on.
enum class FalloEscucha {
  ocupado,    // in use: a listener, or a connection that has the port as its local end
  prohibido,  // refused to this program whoever uses it (WSAEACCES: a range of ports
              // Windows keeps for Hyper-V, WSL or Docker until the next restart)
};
// A TCP listening socket on 127.0.0.1:puerto with a backlog of 1; -1 when bind or
// listen failed with a system error, and then, with `fallo`, why. Throws Error when
// the socket cannot even be created. `reutiliza` asks for the address reuse that
// lets the port be taken over a connection lingering in TIME_WAIT but never beside
// another listener: SO_REUSEADDR on POSIX. Windows has no such option (its
// SO_REUSEADDR would share the port with a listener), so there the socket is always
// exclusive (SO_EXCLUSIVEADDRUSE) and `reutiliza` changes nothing.
std::intptr_t escucha_local(int puerto, bool reutiliza = false, FalloEscucha* fallo = nullptr);
// Whether a TCP listener sits on 127.0.0.1:puerto (or on every address at that
// port), read from the system's table of connections: nothing is sent, and it does
// not depend on how long a refused connection takes (about 2 s on Windows, which
// retries the handshake after a reset). None when the table cannot be read.
std::optional<bool> escucha_en(int puerto);
// Whether something listens on 127.0.0.1:puerto: the table where it can be read,
// else a short connection to it (an answer, or none in time, means a listener).
bool alguien_escucha(int puerto);
void cierra_socket(std::intptr_t s);
// Waits up to `segundos` for a connection on the listening socket `s`, accepts it
// and closes it at once. False when none came (or the socket failed).
bool acepta_y_cierra(std::intptr_t s, double segundos);
// What a connection to 127.0.0.1:puerto met within `segundos`.
enum class Sondeo {
  acepta,       // a listener took it
  rechaza,      // refused at once: nobody listens
  no_contesta,  // neither, in time (a listener whose queue is full)
};
Sondeo sondea_local(int puerto, double segundos);
// True when a TCP connection to host:puerto opens within `segundos` (each resolved
// address tried in turn with that time-out). Closed at once, nothing sent.
bool conecta_tcp(const std::string& host, int puerto, double segundos);

// --- Disk ---
// Bytes of the volume holding `p` that this user may still write (blocks kept for
// the superuser and quotas do not count); none when the volume cannot be queried.
std::optional<std::int64_t> espacio_libre(const fs::path& p);
// Whether the volume holding `p` sits on a rotating disk, where reading several
// files at once costs seeks; none when it cannot be told.
std::optional<bool> disco_giratorio(const fs::path& p);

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
// The same, keeping a hold on the process: whether it has ended and with which
// status, and ending it. It outlives this process all the same.
std::unique_ptr<Proceso> lanza_vigilado(const fs::path& programa, const std::vector<std::string>& argumentos,
                                        const fs::path& carpeta);

// Ends this process at once with `codigo`: no exit handlers, no waiting for threads.
[[noreturn]] void termina_ya(int codigo);

// Declares the process DPI aware where the platform has such a notion; failures ignored.
void declara_dpi();

// Keeps the computer from sleeping while `si` holds: an overnight download or check
// must not stop when Windows goes to sleep, and network traffic does not keep it
// awake (SetThreadExecutionState). The hold belongs to the calling thread, which
// lets it go with false (or by ending). Nothing on other platforms. False when the
// system refused.
bool mantiene_despierto(bool si);

}  // namespace tvh
