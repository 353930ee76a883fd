#include "engine/limite.h"

#include <algorithm>

namespace tvh {

namespace {
// Room kept while the network is slower than the limit: a tenth of a second at the
// limit, so the burst that follows costs the average little.
constexpr double kHolgura = 0.1;
constexpr double kPieza = 0.05;
constexpr std::size_t kPiezaMinima = 512;
// Owed less than this (rounding), nothing is owed.
constexpr double kNada = 1e-6;

double espera(double turno, double permitidos, double ritmo) {
  const double s = (turno - permitidos) / ritmo;
  return s > kNada ? s : 0;
}
}  // namespace

void LimiteDescarga::pon_kib(std::int64_t kib) { kib_.store(std::clamp<std::int64_t>(kib, 0, kMaximoKib)); }

std::size_t LimiteDescarga::pieza(std::size_t maximo) const {
  const std::int64_t k = kib();
  if (k == 0) return maximo;
  const auto n = static_cast<std::size_t>(static_cast<double>(k) * 1024 * kPieza);
  return std::min(maximo, std::max(n, kPiezaMinima));
}

double LimiteDescarga::llena(std::int64_t kib, double ahora) {
  const double ritmo = static_cast<double>(kib) * 1024;
  if (!empezado_) {
    // Nothing saved up at the start: the first second is as limited as the rest.
    empezado_ = true;
    ultimo_ = ahora;
    permitidos_ = tomados_;
  } else if (ahora > ultimo_) {
    permitidos_ = std::min(permitidos_ + (ahora - ultimo_) * ritmo, tomados_ + ritmo * kHolgura);
    ultimo_ = ahora;
  }
  return ritmo;
}

double LimiteDescarga::toma(std::int64_t n, double ahora, double& turno) {
  turno = 0;
  const std::int64_t k = kib();
  if (k == 0) return 0;
  std::lock_guard<std::mutex> g(m_);
  const double ritmo = llena(k, ahora);
  tomados_ += static_cast<double>(n);
  turno = tomados_;
  return espera(turno, permitidos_, ritmo);
}

double LimiteDescarga::falta(double turno, double ahora) {
  const std::int64_t k = kib();
  if (k == 0) return 0;
  std::lock_guard<std::mutex> g(m_);
  const double ritmo = llena(k, ahora);
  return espera(turno, permitidos_, ritmo);
}

}  // namespace tvh
