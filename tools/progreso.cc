#include "tools/progreso.h"

#include "comun/configuracion.h"
#include "platform/sistema.h"

namespace tvh {

Progreso::Progreso(std::FILE* destino, double cada)
    : destino_(destino), terminal_(es_terminal(destino == stdout ? 1 : 2)), cada_(cada) {}

void Progreso::borra() {
  if (ancho_ == 0) return;
  // Spaces rather than an escape sequence: a Windows console without virtual
  // terminal mode would print the escape.
  std::fprintf(destino_, "\r%s\r", std::string(ancho_, ' ').c_str());
  std::fflush(destino_);
  ancho_ = 0;
}

void Progreso::dibuja() {
  const std::size_t antes = ancho_;
  std::fprintf(destino_, "\r%s", viva_.c_str());
  // Going from 20 bytes to 15 adds 5 spaces, covering the old tail.
  if (viva_.size() < antes) std::fprintf(destino_, "%s", std::string(antes - viva_.size(), ' ').c_str());
  ancho_ = viva_.size();
  std::fflush(destino_);
}

// Text from outside (a manifest's version, a file's name, a server's answer)
// reaches the console escaped as the log escapes it: a line break or a terminal's
// control sequence inside it could otherwise forge lines or repaint the screen.
void Progreso::muestra(const std::string& texto_crudo) {
  const std::string texto = una_linea(texto_crudo);
  std::lock_guard<std::mutex> g(m_);
  viva_ = texto;
  if (terminal_) {
    dibuja();
    return;
  }
  const auto ahora = std::chrono::steady_clock::now();
  if (alguna_ && std::chrono::duration<double>(ahora - ultima_).count() < cada_) {
    pendiente_ = true;
    return;
  }
  alguna_ = true;
  ultima_ = ahora;
  pendiente_ = false;
  std::fprintf(destino_, "%s\n", texto.c_str());
  std::fflush(destino_);
}

void Progreso::linea(const std::string& texto_crudo, std::FILE* donde) {
  const std::string texto = una_linea(texto_crudo);
  std::lock_guard<std::mutex> g(m_);
  if (donde == nullptr) donde = destino_;
  if (!terminal_) {
    std::fprintf(donde, "%s\n", texto.c_str());
    std::fflush(donde);
    return;
  }
  borra();
  std::fprintf(donde, "%s\n", texto.c_str());
  std::fflush(donde);
  if (!viva_.empty()) dibuja();
}

void Progreso::termina() {
  std::lock_guard<std::mutex> g(m_);
  if (terminal_ && ancho_ > 0) {
    std::fprintf(destino_, "\n");
    // The finished line now stays: a later borra finds nothing to wipe.
    ancho_ = 0;
  } else if (!terminal_ && pendiente_) {
    std::fprintf(destino_, "%s\n", viva_.c_str());
    pendiente_ = false;
  }
  viva_.clear();
  std::fflush(destino_);
}

}  // namespace tvh
