// The session's background jobs: each on a thread of its own, joined, never
// detached (the Windows runtime's detached threads can fail to run their function
// at all when another one is ending at the same moment). A finished job is joined
// when the next one starts; the destructor joins them all.
//
// Threads: one owner thread starts jobs; the jobs themselves run anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tvh {

class Trabajos {
 public:
  Trabajos() = default;
  ~Trabajos() { espera_todos(); }
  Trabajos(const Trabajos&) = delete;
  Trabajos& operator=(const Trabajos&) = delete;

  // Starts `f` on its own thread; whatever it throws is dropped (every job turns
  // its failures into events or log lines itself). The answer names the job (for
  // `espera`); when the system gives no thread, `si_no` receives the text of the
  // refusal and the answer is 0.
  std::uint64_t lanza(std::function<void()> f, const std::function<void(const std::string&)>& si_no);
  // Joins job `id`, when it is still there (it must be ending).
  void espera(std::uint64_t id);
  // Joins every job (they must be ending).
  void espera_todos();
  // Whether a job's function has not returned yet.
  bool en_marcha() const;

 private:
  struct Trabajo {
    std::thread hilo;
    std::shared_ptr<std::atomic<bool>> hecho;
    std::uint64_t id = 0;
  };
  std::vector<Trabajo> trabajos_;
  std::uint64_t ultimo_ = 0;
};

}  // namespace tvh
