/*
 * Each thread sets a shared flag as its last act, which lets the owner find finished jobs without
 * blocking on running ones.
 */
#include "ui/trabajos.h"

#include <algorithm>
#include <exception>

#include "comun/texto_fallo.h"

namespace tvh {

std::uint64_t Trabajos::lanza(std::function<void()> f, const std::function<void(const std::string&)>& si_no) {
  std::erase_if(trabajos_, [](Trabajo& t) {
    if (!*t.hecho) return false;
    t.hilo.join();  // its function has returned: the thread is ending
    return true;
  });
  try {
    // Room is made before the thread exists: if growing the vector threw afterwards, destroying a
    // joinable std::thread would end the process.
    trabajos_.reserve(trabajos_.size() + 1);
    // Shared because the Trabajo moves within the vector while its thread still has to write the
    // flag.
    auto hecho = std::make_shared<std::atomic<bool>>(false);
    trabajos_.push_back(Trabajo{std::thread([hecho, f = std::move(f)] {
                                  try {
                                    f();
                                  } catch (...) {
                                  }
                                  *hecho = true;
                                }),
                                hecho, ultimo_ + 1});
    // A failed start leaves `ultimo_` alone, so the first job started gets 1.
    return ++ultimo_;
  } catch (const std::exception& e) {
    if (si_no) si_no("no se pudo iniciar un hilo: " + texto_fallo(e));
    return 0;
  }
}

bool Trabajos::en_marcha() const {
  return std::any_of(trabajos_.begin(), trabajos_.end(), [](const Trabajo& t) { return !*t.hecho; });
}

void Trabajos::espera(std::uint64_t id) {
  std::erase_if(trabajos_, [id](Trabajo& t) {
    if (t.id != id) return false;
    t.hilo.join();
    return true;
  });
}

void Trabajos::espera_todos() {
  for (Trabajo& t : trabajos_) t.hilo.join();
  trabajos_.clear();
}

}  // namespace tvh
