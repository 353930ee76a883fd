/*
 * Holds the process-wide wait plan behind a mutex and paces one operation's retries from its own
 * copy, so changing the plan leaves a running Espera alone.
 */
#include "platform/reintento.h"

#include <algorithm>
#include <mutex>

namespace tvh {

namespace {

std::mutex m_plan;
PlanEspera plan_actual;

}  // namespace

PlanEspera plan_espera_ficheros() {
  std::lock_guard<std::mutex> g(m_plan);
  return plan_actual;
}

void fija_plan_espera_ficheros(const PlanEspera& plan) {
  std::lock_guard<std::mutex> g(m_plan);
  plan_actual = plan;
}

Espera::Espera(const PlanEspera& plan) : plan_(plan), siguiente_(plan.primera) {
  if (plan_.reloj == nullptr) plan_.reloj = &reloj_sistema();
}

bool Espera::otra() {
  const double queda = plan_.total - esperado_;
  // Below a millisecond of time left nothing would change by waiting it.
  if (queda < 0.001) return false;
  // With the defaults: 0.01, 0.02, 0.04, 0.08, 0.16, ten of 0.25, then the 0.19 left, 3 s in all.
  const double t = std::min(siguiente_, queda);
  plan_.reloj->duerme(t);
  esperado_ += t;
  siguiente_ = std::min(siguiente_ * 2, plan_.maxima);
  return true;
}

}  // namespace tvh
