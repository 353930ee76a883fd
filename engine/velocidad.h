// The speed a download shows: that of the last few seconds, so a resumed, limited
// or slowed download shows what it does now rather than its average since the start.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

namespace tvh {

// From a byte counter read now and then (it may go down: bytes thrown away are
// taken back). One thread.
class VelocidadReciente {
 public:
  // The counter read `n0` at `t0` (seconds); speeds over about `ventana` seconds.
  VelocidadReciente(double ventana, double t0, std::int64_t n0) : ventana_(ventana), pasado_{{t0, n0}} {}
  // The counter reads `n` at `t`: bytes a second since the oldest reading within
  // the window (the first reading while it is younger), at least 0.1 s, never
  // below 0.
  double anota(double t, std::int64_t n) {
    pasado_.emplace_back(t, n);
    while (pasado_.size() > 2 && t - pasado_[1].first >= ventana_) pasado_.pop_front();
    const double dt = std::max(0.1, t - pasado_.front().first);
    return static_cast<double>(std::max<std::int64_t>(0, n - pasado_.front().second)) / dt;
  }

 private:
  double ventana_;
  std::deque<std::pair<double, std::int64_t>> pasado_;
};

}  // namespace tvh
