// Time as the logic sees it. Every sleep, back-off and clock of the launcher goes
// through here so that tests drive 16 s back-offs and 90 s watches in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tvh {

// A one-time signal a thread can wait on through a clock: given once, it stays
// given. Any thread.
class Aviso {
 public:
  void da() {
    {
      std::lock_guard<std::mutex> g(m_);
      dado_ = true;
    }
    cv_.notify_all();
  }
  bool dado() {
    std::lock_guard<std::mutex> g(m_);
    return dado_;
  }

 private:
  friend class Reloj;
  std::mutex m_;
  std::condition_variable cv_;
  bool dado_ = false;
};

// Any thread may call it.
class Reloj {
 public:
  virtual ~Reloj() = default;
  // Wall-clock seconds since 1970 (for durations and speeds).
  virtual double ahora() = 0;
  // Blocks the calling thread for `segundos`.
  virtual void duerme(double segundos) = 0;
  // Blocks for `segundos` or until `aviso` is given, whichever comes first; true
  // when it was given. A clock that does not run in real time sleeps its whole
  // time unless the signal is already there.
  virtual bool espera(Aviso& aviso, double segundos) {
    if (aviso.dado()) return true;
    duerme(segundos);
    return aviso.dado();
  }
  // The same wait when it only paces a watcher (progress shown every half
  // second), which nothing else's timing depends on. A clock that does not run in
  // real time lets no time pass for it, so that a watcher never moves the time
  // the logic it watches is waiting on.
  virtual bool vigila(Aviso& aviso, double segundos) { return espera(aviso, segundos); }

 protected:
  // For a real-time clock: waits on the signal itself.
  static bool espera_real(Aviso& aviso, double segundos) {
    std::unique_lock<std::mutex> g(aviso.m_);
    return aviso.cv_.wait_for(g, std::chrono::duration<double>(segundos), [&] { return aviso.dado_; });
  }
};

// The real clock of the system.
Reloj& reloj_sistema();

}  // namespace tvh
