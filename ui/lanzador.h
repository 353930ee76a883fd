// The launcher's window: it draws the session's screen, turns clicks and keys into
// the session's commands, and gives the session its questions, timers and wake on
// the toolkit's window.
//
// Threads: GUI thread only, but `avisa` (any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comun/argumentos.h"
#include "comun/entorno.h"
#include "platform/ventana.h"
#include "ui/boton.h"
#include "ui/sesion.h"

namespace tvh {

class Lanzador : private Preguntas, private Temporizador {
 public:
  static constexpr int W = 1000;
  static constexpr int H = 620;

  // Builds the window on `ventana` and the session behind it. `entorno` gives the
  // outside world (the system's by default; tests substitute parts). `claves`: the
  // public keys (PEM) one of which must have signed the manifest, as the build set
  // them; none takes manifests unsigned.
  Lanzador(Ventana& ventana, Argumentos args, Entorno& entorno, std::vector<std::string> claves = {});
  // Waits for the session's jobs (tests); a real run ends with the window instead.
  ~Lanzador() override;
  Lanzador(const Lanzador&) = delete;
  Lanzador& operator=(const Lanzador&) = delete;

  Sesion& sesion() { return *sesion_; }
  const Sesion& sesion() const { return *sesion_; }
  void log(const std::string& t) { sesion_->log(t); }

  // The keyboard: Tab and Shift+Tab move the focus ring over the enabled buttons in
  // their drawn order, Enter or Space presses the focused one, Enter with none
  // focused presses the main button.
  void tecla(Tecla t);
  // Draws `p`: what changed since the screen drawn last (the session's observer;
  // tests may draw any screen).
  void dibuja(const Pantalla& p);
  // The progress bar at `f` (0 to 1).
  void progreso(double f);

  // The speed limits the window's line goes through, KiB/s, in turn: none, then
  // 1, 2, 5, 10 and 20 MB/s (as the speed is shown, 1 MB = 10^6 bytes).
  static constexpr std::int64_t kLimites[] = {0, 977, 1953, 4883, 9766, 19531};
  // The one after `kib` (a value of the settings between them goes to the next
  // one up; past the last, none).
  static std::int64_t limite_siguiente(std::int64_t kib);

  // The window's items and buttons, as made at start.
  struct Vista {
    IdItem t_version = 0, t_srv = 0, t_estado = 0, barra_r = 0, barra_b = 0, t_detalle = 0, t_carpeta = 0;
    // The focus ring, around the focused button; hidden while none is.
    IdItem anillo = 0;
    std::unique_ptr<Boton> b_jugar, b_carpeta, b_reparar, b_pausa;
    // The download speed limit: a line under the bar's right end, after the
    // buttons in the keyboard's order; each press takes the next limit.
    std::unique_ptr<Boton> b_limite;
  };
  const Vista& vista() const { return vista_; }
  // The focused button, none before a key moved the focus or once it was disabled.
  const Boton* foco() const;

 private:
  // --- Preguntas ---
  bool pregunta(const std::string& titulo, const std::string& mensaje) override;
  std::string elige_carpeta(const std::string& titulo, const std::string& inicial) override;
  // --- Temporizador ---
  void despues(int ms, std::function<void()> f) override;
  void avisa() override;

  // The items and buttons; `sin_fondo` says why the background picture is missing.
  void construye_ventana(std::optional<std::string>& sin_fondo);
  void linea(IdItem id, const Pantalla::Linea& l, const Letra& letra, double ancho);
  void carpeta(const std::optional<std::string>& c);
  // The limit's line, its box fitted to its text at the bar's right end.
  void limite(std::int64_t kib);
  static void boton(Boton& b, const Pantalla::Boton& como);
  // The buttons in their drawn order.
  std::vector<Boton*> botones();
  // A button the keyboard can reach: enabled and shown.
  static bool alcanzable(const Boton& b) { return b.activo() && b.visible(); }
  // Draws the ring where the focus is; drops a focus that is no longer reachable.
  void pinta_foco();
  // Tells the window what a screen reader finds: the screen drawn last, the
  // buttons as they stand and where the focus is.
  void cuenta_accesibles();

  Ventana& v_;
  Entorno& ent_;
  Vista vista_;
  // Index in `botones()` of the focused button; -1 for none.
  int foco_ = -1;
  // The screen as last drawn; none before the first.
  std::optional<Pantalla> dibujada_;
  std::unique_ptr<Sesion> sesion_;
};

}  // namespace tvh
