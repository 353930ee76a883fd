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
#include <string_view>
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
// A short exchange of lines on loopback (the lock's conversation between two
// launchers). Each call waits at most `segundos`; a connection is a handle that
// `corta_conexion` ends.
// A connection to 127.0.0.1:puerto; -1 when none was made in time.
std::intptr_t conecta_local(int puerto, double segundos);
// A connection accepted on the listening socket `s`; -1 when none came in time
// (or the socket failed).
std::intptr_t acepta_local(std::intptr_t s, double segundos);
// Sends all of `datos`; false when the connection did not take them in time.
bool envia_local(std::intptr_t c, std::string_view datos, double segundos);
// What arrives up to and with the first line end, at most `maximo` bytes: less
// when the peer closed or reset, or time ran out.
std::string recibe_linea(std::intptr_t c, std::size_t maximo, double segundos);
// Ends a connection with a reset (SO_LINGER 0), so that nothing of it lingers in
// TIME_WAIT on either port.
void corta_conexion(std::intptr_t c);
// The process that listens on 127.0.0.1:puerto, as the system's table of
// listeners names it (never what the listener says of itself); none where the
// table gives no owner (POSIX) or nobody listens.
std::optional<std::uint32_t> proceso_que_escucha(int puerto);
// Lets process `pid` bring its window to the front once, as Windows lets only the
// program the player is using (or just started) do; this one must hold that right
// (AllowSetForegroundWindow). True elsewhere, where there is nothing to hand on.
bool cede_primer_plano(std::uint32_t pid);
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
