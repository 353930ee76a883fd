// A download speed limit: households share one connection. One object for every
// worker of a download (and for the downloads that follow), so the limit is the
// sum of them all; the window may change it at any moment, workers waiting on it
// included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tvh {

// A token bucket filled at the limit's rate, read through the caller's clock.
// Every worker pays for what it has just received and waits its turn: the bytes
// are paid in the order they came, so the workers take turns and none starves the
// others. Without a limit a call costs one atomic load. Any thread.
class LimiteDescarga {
 public:
  // The largest limit taken: beyond it nothing the network gives could reach it.
  static constexpr std::int64_t kMaximoKib = std::int64_t{1} << 30;

  // KiB/s (1024 bytes); 0 or less: no limit. Larger values are taken as kMaximoKib.
  void pon_kib(std::int64_t kib);
  std::int64_t kib() const { return kib_.load(std::memory_order_relaxed); }

  // The most a worker should read at once now, at most `maximo`: under a limit about
  // 1/20 s of it (at least 512 bytes), so the flow stays smooth and the workers interleave.
  std::size_t pieza(std::size_t maximo) const;
  // `n` bytes were just received at `ahora` (seconds, any clock that only moves
  // forward): the seconds the caller must wait before it reads again, 0 with room
  // or without a limit. `turno` is its place, for `falta`.
  double toma(std::int64_t n, double ahora, double& turno);
  // For a caller told to wait: the seconds still owed at `ahora` (0: go on). Follows
  // a limit changed or lifted meanwhile.
  double falta(double turno, double ahora);

 private:
  // Under m_: the allowance brought to `ahora` at limit `kib`; its rate in bytes/s.
  double llena(std::int64_t kib, double ahora);

  std::atomic<std::int64_t> kib_{0};
  std::mutex m_;
  // Bytes taken since the start, and bytes the limit has allowed: never more than
  // a little ahead of those taken, so idle time is not saved up.
  double tomados_ = 0;
  double permitidos_ = 0;
  double ultimo_ = 0;
  bool empezado_ = false;
};

}  // namespace tvh
