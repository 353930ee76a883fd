#include "ui/sin_ventana.h"

#include <algorithm>

namespace tvh {

namespace {
// With nothing armed the loop only waits for a wake; it looks again now and then.
constexpr double kEsperaSinTemporizador = 3600;
}  // namespace

void SinVentana::despues(int ms, std::function<void()> f) {
  temporizadores_.emplace(std::pair(reloj_.ahora() + std::max(ms, 0) / 1000.0, armados_++), std::move(f));
}

void SinVentana::avisa() {
  std::lock_guard<std::mutex> g(m_);
  aviso_->da();
}

void SinVentana::corre(const std::function<void()>& bombea, const std::function<bool()>& sigue) {
  while (sigue()) {
    std::shared_ptr<Aviso> aviso;
    {
      std::lock_guard<std::mutex> g(m_);
      aviso_ = std::make_shared<Aviso>();
      aviso = aviso_;
    }
    bombea();
    if (!sigue()) return;
    // Every timer due by now, in order; those they arm for now run too.
    while (!temporizadores_.empty() && temporizadores_.begin()->first.first <= reloj_.ahora()) {
      std::function<void()> f = std::move(temporizadores_.begin()->second);
      temporizadores_.erase(temporizadores_.begin());
      f();
      if (!sigue()) return;
    }
    const double espera = temporizadores_.empty()
                              ? kEsperaSinTemporizador
                              : std::max(0.0, temporizadores_.begin()->first.first - reloj_.ahora());
    if (espera > 0) reloj_.espera(*aviso, espera);
  }
}

}  // namespace tvh
