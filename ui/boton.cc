/*
 * Draws a button as four canvas items and turns pointer events on them into a call to the action
 * given at construction. Two flags, enabled and hovered, choose the colours, and a change to
 * either goes through one repaint. A third flag follows whether the items are shown. Mouse clicks
 * and key presses meet the same check before the action runs.
 */
#include "ui/boton.h"

#include "comun/ajustes.h"

namespace tvh {

Boton::Boton(Ventana& c, int x1, int y1, int x2, int y2, const std::string& texto, std::function<void()> accion,
             bool grande)
    : c_(c), accion_(std::move(accion)), grande_(grande), x1_(x1), y1_(y1), x2_(x2), y2_(y2) {
  fondo_ = c_.rectangulo(x1, y1, x2, y2, "#000000", "", 0);
  // Covers the upper half only: for y from 466 to 538 it ends at 502.
  brillo_ = c_.rectangulo(x1, y1, x2, (y1 + y2) / 2, "#000000", "", 0);
  borde_ = c_.rectangulo(x1, y1, x2, y2, "", "#000000", grande ? 2 : 1);
  texto_id_ = c_.texto((x1 + x2) / 2, (y1 + y2) / 2, texto, Ancla::centro, "#000000",
                       Letra{std::string(LETRA), grande ? 22 : 10, true});
  // The items overlap, so each one needs the handlers wherever the pointer lands. They keep
  // `this`, so the button must stay at its address.
  for (IdItem id : {fondo_, brillo_, borde_, texto_id_}) {
    c_.enlaza(id, Suceso::entra, [this] { entra(); });
    c_.enlaza(id, Suceso::sale, [this] { sale(); });
    c_.enlaza(id, Suceso::suelta, [this] { pulsa(); });
  }
  pinta();
}

void Boton::pon_texto(const std::string& t) { c_.cambia_texto(texto_id_, t); }

void Boton::activar(bool si) {
  activo_ = si;
  pinta();
}

void Boton::mostrar(bool si) {
  visible_ = si;
  for (IdItem id : {fondo_, brillo_, borde_, texto_id_}) c_.muestra(id, si);
}

void Boton::pinta() {
  struct Aspecto {
    std::string_view fondo, brillo, borde, texto;
  };
  Aspecto a;
  if (!activo_) {
    a = {"#2a2620", "#2f2a22", "#4a4334", "#6d6555"};
  } else if (grande_) {
    a = encima_ ? Aspecto{"#c99a3a", "#e8c46a", ORO_CLARO, "#1a1206"}
                : Aspecto{"#a87a26", "#cfa246", ORO_CLARO, "#1a1206"};
  } else {
    a = encima_ ? Aspecto{"#2b2216", "#3a2e1c", ORO, ORO_CLARO} : Aspecto{"#1a150f", "#231c13", ORO_OSCURO, ORO};
  }
  c_.cambia_relleno(fondo_, std::string(a.fondo));
  c_.cambia_relleno(brillo_, std::string(a.brillo));
  c_.cambia_contorno(borde_, std::string(a.borde));
  c_.cambia_relleno(texto_id_, std::string(a.texto));
  c_.cursor(encima_ && activo_ ? "hand2" : "");
}

void Boton::entra() {
  encima_ = true;
  pinta();
}

void Boton::sale() {
  encima_ = false;
  pinta();
}

void Boton::pulsa() {
  // A disabled button keeps its handlers, so the refusal is made here, for mouse and keyboard
  // alike.
  if (activo_ && visible_) accion_();
}

}  // namespace tvh
