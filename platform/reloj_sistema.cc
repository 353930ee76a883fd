/*
 * Implements the real clock, one object shared by the whole process.
 */
#include <chrono>
#include <thread>

#include "platform/reloj.h"

namespace tvh {

namespace {

class RelojSistema : public Reloj {
 public:
  double ahora() override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  void duerme(double segundos) override {
    if (segundos > 0) std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  }
  // Waits on the signal's condition variable, so da wakes the thread at once instead of after the
  // full time.
  bool espera(Aviso& aviso, double segundos) override { return espera_real(aviso, segundos); }
};

}  // namespace

Reloj& reloj_sistema() {
  static RelojSistema r;
  return r;
}

}  // namespace tvh
