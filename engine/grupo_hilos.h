// The worker threads of one engine job.
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/por_hilo.h"

namespace tvh {

// A std::thread left running when its owner goes ends the whole process. A job
// that leaves early (a failure on its own thread, a thread the system would not
// give) tells its workers to stop through `para` and waits for them here instead.
// A thread that cannot be started is not an error by itself: the job goes on with
// the workers it has, or does the work on its own thread. Owned by one thread.
class GrupoHilos {
 public:
  explicit GrupoHilos(std::function<void()> para = {}) : para_(std::move(para)) {}
  GrupoHilos(const GrupoHilos&) = delete;
  GrupoHilos& operator=(const GrupoHilos&) = delete;
  ~GrupoHilos() {
    if (hilos_.empty()) return;
    if (para_) para_();
    une();
  }

  // Runs `f` on a new thread; false, with the reason kept in fallo(), when the
  // system has no thread to give.
  bool lanza(std::function<void()> f) {
    try {
      hilos_.emplace_back([f = std::move(f)] {
        struct AlAcabar {
          ~AlAcabar() { suelta_bufer_del_hilo(); }
        } al_acabar;
        f();
      });
      return true;
    } catch (...) {
      if (!fallo_) fallo_ = std::current_exception();
      return false;
    }
  }
  std::size_t cuantos() const { return hilos_.size(); }
  std::exception_ptr fallo() const { return fallo_; }

  // Waits for every thread started.
  void une() {
    for (std::thread& h : hilos_) {
      if (h.joinable()) h.join();
    }
    hilos_.clear();
  }

 private:
  std::function<void()> para_;
  std::vector<std::thread> hilos_;
  std::exception_ptr fallo_;
};

}  // namespace tvh
