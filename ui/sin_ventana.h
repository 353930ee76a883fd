// The loop a session runs on without a window (tvh-instala): its timers on a
// clock, the workers' wake through the same clock's wait, and every question
// answered no (no folder chosen), as nobody is there to answer.
//
// Threads: `corre` and the timers on the thread that calls `corre`; `avisa` from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/reloj.h"
#include "ui/sesion.h"

namespace tvh {

class SinVentana : public Preguntas, public Temporizador {
 public:
  explicit SinVentana(Reloj& reloj) : reloj_(reloj), aviso_(std::make_shared<Aviso>()) {}

  bool pregunta(const std::string&, const std::string&) override { return false; }
  std::string elige_carpeta(const std::string&, const std::string&) override { return {}; }
  void despues(int ms, std::function<void()> f) override;
  void avisa() override;

  // Runs the timers as they fall due and `bombea` after every wake, sleeping in
  // between, until `sigue` answers false (asked after each of them).
  void corre(const std::function<void()>& bombea, const std::function<bool()>& sigue);

 private:
  Reloj& reloj_;
  // Due time (seconds on the clock) and arming order.
  std::map<std::pair<double, std::uint64_t>, std::function<void()>> temporizadores_;
  std::uint64_t armados_ = 0;
  std::mutex m_;
  // The wake of the current sleep: replaced before each look at the queue, so that
  // a post made while it is read wakes the next sleep.
  std::shared_ptr<Aviso> aviso_;
};

}  // namespace tvh
