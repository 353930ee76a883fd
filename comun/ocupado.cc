/*
 * Picks busy answers and refused connections out of caught exceptions and turns them into waits;
 * the two back-off counts grow apart and never reset, so each request needs its own EsperaOcupado.
 */
#include "comun/ocupado.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

namespace tvh {

// The pointer returned points into `e` itself, so it is good only while that exception lives.
const ErrorHttp* ocupado(const std::exception& e) {
  const auto* h = dynamic_cast<const ErrorHttp*>(&e);
  if (h == nullptr) return nullptr;
  const int s = h->estado();
  return (h->rechazada() || s == 503 || s == 429 || s == 408) ? h : nullptr;
}

bool sin_conexion(const std::exception& e) {
  const auto* h = dynamic_cast<const ErrorHttp*>(&e);
  return h != nullptr && h->rechazada();
}

double azar_sistema() {
  thread_local std::mt19937_64 generador{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generador);
}

EsperaOcupado::EsperaOcupado(std::function<double()> azar) : azar_(std::move(azar)) {
  if (!azar_) azar_ = azar_sistema;
}

double EsperaOcupado::siguiente(const ErrorHttp& e, double ahora) {
  const double a = std::clamp(azar_(), 0.0, 1.0);
  if (e.rechazada()) {
    // Ceilings run 1, 2, 4, 8, 16, then 30 s: the sixth refusal in a row waits 15 to 30 s.
    const double techo = std::min(kSinConexionMaximo, kSinConexionPrimero * std::ldexp(1.0, std::min(rechazos_, 20)));
    ++rechazos_;
    return techo * (0.5 + 0.5 * a);
  }
  const std::optional<double> pedido = segundos_retry_after(e.retry_after(), ahora);
  if (pedido && *pedido > 0) {
    const double s = std::min(*pedido, kRetryAfterMaximo);
    // Capped again after the spread: 100 s becomes 100 to 125, but 600 stays 600. The back-off
    // count is left alone.
    return std::min(kRetryAfterMaximo, s * (1 + 0.25 * a));
  }
  // The eighth such answer has a ceiling of 256 s, the ninth 300 instead of 512.
  const double techo = std::min(kOcupadoMaximo, kOcupadoPrimero * std::ldexp(1.0, std::min(veces_, 20)));
  ++veces_;
  return a * techo;
}

}  // namespace tvh
