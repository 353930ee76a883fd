// The window: construction, drawing the session's screen, the keyboard's focus ring.
#include "ui/lanzador.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"

namespace tvh {

namespace {

// The lines' fonts, and how wide each may grow: the status and detail lines end
// before the main button (at 740), the folder line at the window's right margin.
Letra letra(int puntos, bool negrita = false) { return Letra{std::string(LETRA), puntos, negrita}; }
// The button's left edge less a 16 px gap and the 36 px where the lines start: 688 px.
constexpr double kAnchoEstado = 740 - 16 - 36;
constexpr double kAnchoCarpeta = Lanzador::W - 36 - 36;
// The progress bar's frame ends here.
constexpr int kDerechaBarra = 702;

EstadoTarea estado_tarea(Pantalla::Tarea t) {
  switch (t) {
    case Pantalla::Tarea::ninguna: break;
    case Pantalla::Tarea::en_curso: return EstadoTarea::normal;
    case Pantalla::Tarea::en_pausa: return EstadoTarea::en_pausa;
    case Pantalla::Tarea::fallida: return EstadoTarea::error;
  }
  return EstadoTarea::ninguno;
}

}  // namespace

// The order matters: the canvas items exist before the session, whose screens are drawn on them,
// and the session comes last. Callbacks wired earlier find `sesion_` null and do nothing.
Lanzador::Lanzador(Ventana& ventana, Argumentos args, Entorno& entorno, std::vector<std::string> claves)
    : v_(ventana), ent_(entorno) {
  v_.titulo(std::string(APP_NOMBRE) + " Launcher");
  v_.tamano_fijo();
  v_.color_fondo(std::string(FONDO));
  try {
    v_.icono(ent_.recurso("assets/icono.ico"));
  } catch (const std::exception&) {
    // The window keeps the toolkit's default icon.
  }
  // A missing background is noted here and logged at the end, since the log belongs to the
  // session, which does not exist yet.
  std::optional<std::string> sin_fondo;
  construye_ventana(sin_fondo);
  auto [ancho, alto] = v_.pantalla();
  // Floor division, then clamped: a small screen puts the window at the corner.
  auto piso = [](int n, int d) { return n >= 0 ? n / d : -((-n + d - 1) / d); };
  // Centred across, with a third of the spare height above: 300 px to spare puts the top at 100.
  int x = std::max(0, piso(ancho - W, 2));
  int y = std::max(0, piso(alto - H, 3));
  v_.geometria(std::to_string(W) + "x" + std::to_string(H) + "+" + std::to_string(x) + "+" + std::to_string(y));
  // The workers' events come in when the queue wakes the window, never on a beat.
  v_.al_avisar([this] {
    if (sesion_) sesion_->bombea();
  });
  OpcionesSesion opciones;
  opciones.claves = std::move(claves);
  // The window itself puts the session's questions to the player and keeps its timers, so it must
  // outlive the session.
  Preguntas& preguntas = *this;
  Temporizador& temporizador = *this;
  // `dibuja` works without `sesion_`, so a screen drawn while the session is still being built
  // does no harm.
  sesion_ = std::make_unique<Sesion>(std::move(args), ent_, preguntas, temporizador,
                                     [this](const Pantalla& p) { dibuja(p); }, std::move(opciones));
  if (sin_fondo) sesion_->log("sin fondo: " + *sin_fondo);
}

Lanzador::~Lanzador() {
  // The wake-up callback goes first, so that no event is pumped into a session being destroyed.
  // The session goes next, while the buttons and items it draws through still exist.
  v_.al_avisar(nullptr);
  sesion_.reset();
}

bool Lanzador::pregunta(const std::string& titulo, const std::string& mensaje) { return v_.pregunta(titulo, mensaje); }

std::string Lanzador::elige_carpeta(const std::string& titulo, const std::string& inicial) {
  return v_.elige_carpeta(titulo, inicial);
}

void Lanzador::despues(int ms, std::function<void()> f) { v_.despues(ms, std::move(f)); }

void Lanzador::avisa() { v_.avisa(); }

// Items are created from back to front: the background picture first, the focus ring before the
// buttons. `sin_fondo` is set only when the picture fails, and the window is then built on the
// plain colour.
void Lanzador::construye_ventana(std::optional<std::string>& sin_fondo) {
  v_.lienzo(W, H, std::string(FONDO));
  try {
    v_.imagen(0, 0, ent_.recurso("assets/fondo.png"));
  } catch (const std::exception& e) {
    sin_fondo = texto_fallo(e);
  }
  v_.linea(30, 430, W - 30, 430, std::string(ORO_OSCURO));
  vista_.t_version =
      v_.texto(W - 16, 14, "Lanzador v" + std::string(APP_VERSION), Ancla::ne, std::string(GRIS), letra(9));
  vista_.t_srv = v_.texto(W - 16, 32, "Servidor: comprobando...", Ancla::ne, std::string(GRIS), letra(9));
  v_.texto(32, 14, "Build 12.1.0.69933", Ancla::nw, std::string(GRIS), letra(9));
  vista_.t_estado = v_.texto(36, 458, "Cargando...", Ancla::w, std::string(TEXTO), letra(14, true));
  v_.rectangulo(34, 480, 702, 502, "#120f0b", std::string(ORO_OSCURO), 1);
  // Both bars start with no width at x = 36; `progreso` moves their right edge. The second is the
  // lighter upper half, 482 to 491.
  vista_.barra_r = v_.rectangulo(36, 482, 36, 500, std::string(ORO), "", 0);
  vista_.barra_b = v_.rectangulo(36, 482, 36, 491, std::string(ORO_CLARO), "", 0);
  vista_.t_detalle = v_.texto(36, 518, "", Ancla::w, std::string(GRIS), letra(10));
  vista_.t_carpeta = v_.texto(36, 588, "", Ancla::w, std::string(GRIS), letra(9));
  // Under the buttons: drawn 4 px around one, it never takes its clicks.
  vista_.anillo = v_.rectangulo(0, 0, 0, 0, "", std::string(ORO_CLARO), 2);
  v_.muestra(vista_.anillo, false);
  vista_.b_jugar = std::make_unique<Boton>(v_, 740, 466, 964, 538, "JUGAR", [this] {
    if (sesion_) sesion_->principal();
  }, Boton::Estilo::grande);
  vista_.b_carpeta = std::make_unique<Boton>(v_, 36, 545, 166, 571, "CARPETA", [this] {
    if (sesion_) sesion_->usa_carpeta();
  });
  vista_.b_reparar = std::make_unique<Boton>(v_, 176, 545, 306, 571, "REPARAR", [this] {
    if (sesion_) sesion_->reparar();
  });
  vista_.b_pausa = std::make_unique<Boton>(v_, 316, 545, 446, 571, "PAUSAR", [this] {
    if (sesion_) sesion_->pausar();
  });
  vista_.b_pausa->mostrar(false);
  // This box and the empty label only hold the place until `limite` fits them to the words. A
  // click asks the session for the next limit; the label follows when a screen with another
  // `limite_kib` is drawn.
  vista_.b_limite = std::make_unique<Boton>(v_, kDerechaBarra - 200, 545, kDerechaBarra, 571, "", [this] {
    if (sesion_) sesion_->pon_limite(limite_siguiente(sesion_->pantalla().limite_kib));
  }, Boton::Estilo::linea);
  v_.teclas([this](Tecla t) { tecla(t); });
}

// The order is the Tab order and gives `foco_` its meaning as an index. The array `como` in
// `cuenta_accesibles` must list its buttons in the same order.
std::vector<Boton*> Lanzador::botones() {
  return {vista_.b_jugar.get(), vista_.b_carpeta.get(), vista_.b_reparar.get(), vista_.b_pausa.get(),
          vista_.b_limite.get()};
}

// The first entry above `kib`, which is the next step as long as `kLimites` ascends. A value
// between two entries moves to the larger one; from the last entry on, the cycle goes back to 0.
std::int64_t Lanzador::limite_siguiente(std::int64_t kib) {
  for (std::int64_t l : kLimites) {
    if (l > kib) return l;
  }
  return 0;
}

void Lanzador::limite(std::int64_t kib) {
  const std::string t = "Límite de descarga: " + texto_limite_descarga(kib);
  // Measured in the font that `Boton` gives a line-style label; with another one the box would not
  // fit. A text 150.2 px wide counts as 151 and puts the left edge at 702 - 151 - 12 = 539.
  const int ancho = static_cast<int>(std::ceil(v_.ancho_texto(t, letra(9))));
  // Ends where the bar ends, a few pixels of room around the words for the ring.
  vista_.b_limite->caja(kDerechaBarra - ancho - 12, 545, kDerechaBarra, 571);
  vista_.b_limite->pon_texto(t);
}

const Boton* Lanzador::foco() const {
  if (foco_ < 0) return nullptr;
  // The cast is there because `botones` is not const; nothing is changed through it.
  return const_cast<Lanzador*>(this)->botones()[static_cast<std::size_t>(foco_)];
}

void Lanzador::pinta_foco() {
  std::vector<Boton*> b = botones();
  // A button can be hidden or disabled while it has the focus. The focus is then dropped, not
  // passed to a neighbour, and the next Tab starts from the end of the ring.
  if (foco_ >= 0 && !alcanzable(*b[static_cast<std::size_t>(foco_)])) foco_ = -1;
  if (foco_ < 0) {
    v_.muestra(vista_.anillo, false);
    return;
  }
  const Boton& f = *b[static_cast<std::size_t>(foco_)];
  v_.mueve(vista_.anillo, f.x1() - 4, f.y1() - 4, f.x2() + 4, f.y2() + 4);
  v_.muestra(vista_.anillo, true);
}

void Lanzador::tecla(Tecla t) {
  std::vector<Boton*> b = botones();
  const int n = static_cast<int>(b.size());
  pinta_foco();  // a focus no longer reachable is dropped first
  switch (t) {
    case Tecla::tab:
    case Tecla::tab_atras: {
      // Adding n - 1 modulo n is one step back without going negative: with five buttons, from 2,
      // (2 + 4) % 5 = 1.
      const int paso = t == Tecla::tab ? 1 : n - 1;
      // With no focus the start is one step before the wanted button: Tab goes from 4 to 0,
      // back-Tab from 0 to 4.
      int i = foco_ >= 0 ? foco_ : (t == Tecla::tab ? n - 1 : 0);
      // At most one full turn, which ends on the starting button itself. If none is reachable the
      // loop ends and `foco_` stays as it was.
      for (int k = 0; k < n; ++k) {
        i = (i + paso) % n;
        if (alcanzable(*b[static_cast<std::size_t>(i)])) {
          foco_ = i;
          break;
        }
      }
      pinta_foco();
      // The accessible list carries the focus flag, so it is told again after a move.
      cuenta_accesibles();
      return;
    }
    case Tecla::intro:
    case Tecla::espacio:
      // Enter without a focus presses the main button; space without a focus does nothing. `pulsa`
      // itself refuses a disabled or hidden button.
      if (foco_ >= 0) {
        b[static_cast<std::size_t>(foco_)]->pulsa();
      } else if (t == Tecla::intro) {
        vista_.b_jugar->pulsa();
      }
      return;
  }
}


// Draws only the fields that differ from the last screen drawn, and all of them the first time.
// `antes` points into `dibujada_`, so every comparison must come before the new screen is stored
// there.
void Lanzador::dibuja(const Pantalla& p) {
  const Pantalla* antes = dibujada_ ? &*dibujada_ : nullptr;
  auto cambio = [&](auto campo) { return antes == nullptr || !(p.*campo == antes->*campo); };
  if (cambio(&Pantalla::estado)) linea(vista_.t_estado, p.estado, letra(14, true), kAnchoEstado);
  // The empty colour leaves the detail line in the one it was created with.
  if (cambio(&Pantalla::detalle)) linea(vista_.t_detalle, {"", p.detalle, ""}, letra(10), kAnchoEstado);
  if (cambio(&Pantalla::progreso)) progreso(p.progreso);
  if (cambio(&Pantalla::carpeta)) carpeta(p.carpeta);
  if (cambio(&Pantalla::servidor)) {
    v_.cambia_texto(vista_.t_srv, p.servidor.texto);
    v_.cambia_relleno(vista_.t_srv, p.servidor.color);
  }
  if (cambio(&Pantalla::version)) {
    v_.cambia_texto(vista_.t_version, p.version.texto);
    v_.cambia_relleno(vista_.t_version, p.version.color);
  }
  if (cambio(&Pantalla::principal)) boton(*vista_.b_jugar, p.principal);
  if (cambio(&Pantalla::carpeta_b)) boton(*vista_.b_carpeta, p.carpeta_b);
  if (cambio(&Pantalla::reparar)) boton(*vista_.b_reparar, p.reparar);
  if (cambio(&Pantalla::pausa)) boton(*vista_.b_pausa, p.pausa);
  if (cambio(&Pantalla::limite_kib)) limite(p.limite_kib);
  // After the buttons, since they may have been hidden, disabled or, for the limit's line, moved
  // to another box.
  pinta_foco();
  // Requests to the window are counters: a changed number means act once, however far it moved.
  // The first screen only sets the starting values.
  if (antes != nullptr && p.minimizaciones != antes->minimizaciones) v_.minimiza();
  // Progress alone reaches the taskbar only while there is a task; a change of task is passed on
  // either way, so its end clears the state.
  if (cambio(&Pantalla::tarea) || (p.tarea != Pantalla::Tarea::ninguna && cambio(&Pantalla::progreso))) {
    v_.progreso_tarea(estado_tarea(p.tarea), p.progreso);
  }
  if (antes != nullptr && p.atenciones != antes->atenciones) v_.pide_atencion();
  if (antes != nullptr && p.al_frente != antes->al_frente) v_.al_frente();
  // True only on the screen where `fin` first appears, so one drawn during the closing delay does
  // not arm a second exit.
  const bool termina = p.fin && (antes == nullptr || !antes->fin);
  dibujada_ = p;
  cuenta_accesibles();
  if (!termina) return;
  // A copy, because the timer below fires after `p` may be gone.
  const Pantalla::Fin f = *p.fin;
  if (f.en_el_acto) {
    v_.destruye();
    ent_.termina(f.codigo);
    return;
  }
  // The last screen stays a moment.
  v_.despues(500, [this, f] {
    v_.destruye();
    ent_.termina(f.codigo);
  });
}

void Lanzador::linea(IdItem id, const Pantalla::Linea& l, const Letra& le, double ancho) {
  // The fixed part is kept whole and counts towards the width; only the text after it is shortened
  // until both fit.
  v_.cambia_texto(id, l.fijo + ajusta_linea(l.texto, [&](const std::string& c) {
                        return v_.ancho_texto(l.fijo + c, le) <= ancho;
                      }));
  if (!l.color.empty()) v_.cambia_relleno(id, l.color);
}

void Lanzador::carpeta(const std::optional<std::string>& c) {
  const std::string fijo = "Carpeta del juego: ";
  const Letra l = letra(9);
  // A deep folder keeps its start and its end: the middle gives way.
  const std::string texto =
      c ? acorta_ruta(*c, [&](const std::string& t) { return v_.ancho_texto(fijo + t, l) <= kAnchoCarpeta; })
        : std::string("sin elegir");
  v_.cambia_texto(vista_.t_carpeta, fijo + texto);
}

void Lanzador::boton(Boton& b, const Pantalla::Boton& como) {
  b.pon_texto(como.texto);
  // Enabling repaints the button, so it is done only on a change; the same goes for showing it.
  if (b.activo() != como.activo) b.activar(como.activo);
  if (b.visible() != como.visible) b.mostrar(como.visible);
}

// Rebuilds the whole list from the last screen drawn, so it must run after `dibujada_` is stored
// and after the boxes and the focus are settled. Before the first screen there is nothing to tell.
void Lanzador::cuenta_accesibles() {
  if (!dibujada_) return;
  const Pantalla& p = *dibujada_;
  using Rol = ElementoAccesible::Rol;
  std::vector<ElementoAccesible> es;
  // A line is read whole, never shortened to its place; its box is where it is drawn.
  auto linea = [&](const std::string& t, double x, double y, const Letra& le, Ancla a) {
    if (t.empty()) return;
    ElementoAccesible e;
    e.rol = Rol::texto;
    e.nombre = t;
    const double ancho = std::min(v_.ancho_texto(t, le), kAnchoCarpeta);
    // The height is estimated from the font: 14 points give 28 px, so the status line, centred on
    // y = 458, spans 444 to 472.
    const double alto = le.puntos * 2.0;
    e.x1 = a == Ancla::ne ? x - ancho : x;
    e.x2 = e.x1 + ancho;
    e.y1 = a == Ancla::ne ? y : y - alto / 2;
    e.y2 = e.y1 + alto;
    es.push_back(std::move(e));
  };
  linea(p.estado.fijo + p.estado.texto, 36, 458, letra(14, true), Ancla::w);
  ElementoAccesible barra;
  barra.rol = Rol::barra;
  barra.nombre = "Progreso";
  // Rounded to whole percent: 0.456 reads "46 %".
  barra.valor = std::to_string(static_cast<int>(std::lround(std::clamp(p.progreso, 0.0, 1.0) * 100))) + " %";
  std::tie(barra.x1, barra.y1, barra.x2, barra.y2) = std::tuple(34.0, 480.0, 702.0, 502.0);
  es.push_back(std::move(barra));
  linea(p.detalle, 36, 518, letra(10), Ancla::w);
  std::vector<Boton*> b = botones();
  // The limit's line is a button too: always there, always on, its words the state.
  const Pantalla::Boton limite{"Límite de descarga: " + texto_limite_descarga(p.limite_kib), true, true};
  const Pantalla::Boton* como[] = {&p.principal, &p.carpeta_b, &p.reparar, &p.pausa, &limite};
  for (std::size_t i = 0; i < b.size() && i < std::size(como); ++i) {
    // Skipped without closing the gap: `i` must stay the button's place in `botones` for the focus
    // test and the press.
    if (!como[i]->visible) continue;
    ElementoAccesible e;
    e.rol = Rol::boton;
    e.nombre = como[i]->texto;
    e.activo = como[i]->activo;
    e.foco = foco_ == static_cast<int>(i);
    std::tie(e.x1, e.y1, e.x2, e.y2) = std::tuple(b[i]->x1(), b[i]->y1(), b[i]->x2(), b[i]->y2());
    // The button is looked up when pressed, and `pulsa` checks its state at that moment, not the
    // one told here.
    e.pulsa = [this, i] { botones()[i]->pulsa(); };
    es.push_back(std::move(e));
  }
  linea("Carpeta del juego: " + (p.carpeta ? *p.carpeta : std::string("sin elegir")), 36, 588, letra(9), Ancla::w);
  linea(p.servidor.texto, W - 16, 32, letra(9), Ancla::ne);
  linea(p.version.texto, W - 16, 14, letra(9), Ancla::ne);
  v_.accesibles(std::move(es));
}

void Lanzador::progreso(double f) {
  // Written as a negation because every comparison with NaN is false; `f < 0.0` would let it
  // through to the coordinates.
  if (!(f >= 0.0)) f = 0.0;  // NaN too
  if (f > 1.0) f = 1.0;
  // The bar runs from 36 to 700, 2 px inside its frame: half done puts its end at 36 + 664 * 0.5 =
  // 368.
  double x = 36 + (700 - 36) * f;
  v_.mueve(vista_.barra_r, 36, 482, x, 500);
  v_.mueve(vista_.barra_b, 36, 482, x, 491);
}

}  // namespace tvh
