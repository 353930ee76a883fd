// Time as the logic sees it. Every sleep, back-off and clock of the launcher goes
// through here so that tests drive 16 s back-offs and 90 s watches in milliseconds.
#pragma once

namespace tvh {

// Any thread may call it.
class Reloj {
 public:
  virtual ~Reloj() = default;
  // Wall-clock seconds since 1970 (for durations and speeds).
  virtual double ahora() = 0;
  // Blocks the calling thread for `segundos`.
  virtual void duerme(double segundos) = 0;
};

// The real clock of the system.
Reloj& reloj_sistema();

}  // namespace tvh
