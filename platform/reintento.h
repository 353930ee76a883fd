// Waiting out another program's brief hold on a file. Antivirus scanners, indexers
// and backup tools open every freshly written file for a moment without sharing
// its deletion; on Windows a rename, a delete or an open for writing then fails for
// that moment. The Windows file backend retries such failures on this plan; the
// waiting itself is portable so that a fake clock can drive it.
//
// Threads: any; the plan is read once per operation.
#pragma once

#include "platform/reloj.h"

namespace tvh {

// The first wait, then doubling up to `maxima` each, until `total` seconds of
// waiting are spent.
struct PlanEspera {
  double primera = 0.01;
  double maxima = 0.25;
  double total = 3.0;
  Reloj* reloj = nullptr;  // the system's when none
};

// The plan every file operation waits on. Tests shorten it or give it a fake clock.
PlanEspera plan_espera_ficheros();
void fija_plan_espera_ficheros(const PlanEspera& plan);

// The waits of one operation. Owned by one thread.
class Espera {
 public:
  explicit Espera(const PlanEspera& plan = plan_espera_ficheros());
  // Sleeps before the next try and answers true; false once the plan's time is
  // spent (without sleeping).
  bool otra();
  // Seconds slept so far.
  double esperado() const { return esperado_; }

 private:
  PlanEspera plan_;
  double siguiente_;
  double esperado_ = 0;
};

}  // namespace tvh
