// The operator tools' progress: on a terminal one line rewritten in place; in a
// file or a pipe, plain lines no more often than every `cada` seconds, so logs
// stay readable. Every text is written as one line with its control characters
// escaped (una_linea), as in the log. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace tvh {

class Progreso {
 public:
  // `destino` is stdout or stderr.
  explicit Progreso(std::FILE* destino, double cada = 10);
  // The current state: shown now on a terminal, otherwise when `cada` seconds
  // passed since the last plain line.
  void muestra(const std::string& texto);
  // A line that stays (a file started, a log line, an error), on `donde` (the
  // progress's own stream by default): printed above the live line.
  void linea(const std::string& texto, std::FILE* donde = nullptr);
  // Leaves the last state on screen (or in the file) and moves below it.
  void termina();
  bool en_terminal() const { return terminal_; }

 private:
  void borra();
  void dibuja();

  std::mutex m_;
  std::FILE* destino_;
  bool terminal_;
  double cada_;
  std::string viva_;
  bool pendiente_ = false;  // a state not yet printed (plain lines)
  std::size_t ancho_ = 0;   // of the live line on screen
  std::chrono::steady_clock::time_point ultima_{};
  bool alguna_ = false;
};

}  // namespace tvh
