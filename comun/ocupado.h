// "Come back later": what a busy server answers on patch day (503, 429, 408), and
// a connection refused by a server that is down for a moment (a restart, an
// outage). Such an answer is no failure of the file or the manifest: the request
// waits, as long as the server asks or with a growing random back-off so that
// thousands of launchers do not come back in step, and tries again. A refused
// connection says nothing of load, so it is tried again soon: a server back after
// 40 s must not be left alone for minutes.
#pragma once

#include <exception>
#include <functional>

#include "platform/http.h"

namespace tvh {

// A server's own wait is honoured up to this.
inline constexpr double kRetryAfterMaximo = 600;
// Back-off without one: a random share of 2 s, doubling up to 5 min.
inline constexpr double kOcupadoPrimero = 2;
inline constexpr double kOcupadoMaximo = 300;
// A refused connection: 1 s doubling up to 30 s, each wait between half and all
// of that.
inline constexpr double kSinConexionPrimero = 1;
inline constexpr double kSinConexionMaximo = 30;
// How long an unattended run waits for a busy server before it gives up.
inline constexpr double kOcupadoDesatendidoDefecto = 1800;

// The answer of a busy server inside `e`, or a refused connection; none for any
// other failure.
const ErrorHttp* ocupado(const std::exception& e);
// Whether `e` is a refused connection ("Sin conexión" rather than "Servidor ocupado").
bool sin_conexion(const std::exception& e);

// A number in [0, 1) from a generator of the calling thread, seeded by the system.
double azar_sistema();

// The waits of one request at a busy server. Not shared between threads.
class EsperaOcupado {
 public:
  // `azar` gives numbers in [0, 1); none: `azar_sistema`.
  explicit EsperaOcupado(std::function<double()> azar = {});
  // Seconds to wait after answer `e` at `ahora` (seconds since 1970): the
  // server's Retry-After, at most 10 min, and up to a quarter more so that those
  // it turned away together come back apart; without one (or 0) full jitter, a
  // random share of 2 s doubling with each busy answer up to 5 min. A refused
  // connection follows its own count: half to all of 1 s, doubling up to 30 s.
  double siguiente(const ErrorHttp& e, double ahora);

 private:
  std::function<double()> azar_;
  int veces_ = 0;
  int rechazos_ = 0;
};

}  // namespace tvh
