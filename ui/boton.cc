/*
 * Draws a button from four canvas items and turns pointer events on them into a hover state and
 * one action. Pointer moves and `activar` change a flag and then call `pinta`, which works out the
 * colours afresh from style, enabled state and hover. The items' handlers capture `this`, so a
 * button must stay at its address for as long as they can fire.
 */
#include "ui/boton.h"

#include "comun/ajustes.h"

namespace tvh {

Boton::Boton(Ventana& c, int x1, int y1, int x2, int y2, const std::string& texto, std::function<void()> accion,
             Estilo estilo)
    : c_(c), accion_(std::move(accion)), estilo_(estilo), x1_(x1), y1_(y1), x2_(x2), y2_(y2) {
  const bool grande = estilo_ == Estilo::grande;
  // A line's box has neither fill nor outline: unseen, it still takes the pointer
  // anywhere inside, as the toolkits hit an empty rectangle without an outline.
  const std::string cuerpo = estilo_ == Estilo::linea ? "" : "#000000";
  fondo_ = c_.rectangulo(x1, y1, x2, y2, cuerpo, "", 0);
  brillo_ = c_.rectangulo(x1, y1, x2, (y1 + y2) / 2, cuerpo, "", 0);
  borde_ = c_.rectangulo(x1, y1, x2, y2, "", cuerpo, grande ? 2 : 1);
  const Letra letra = estilo_ == Estilo::linea ? Letra{std::string(LETRA), 9, false}
                                               : Letra{std::string(LETRA), grande ? 22 : 10, true};
  texto_id_ = c_.texto((x1 + x2) / 2, (y1 + y2) / 2, texto, Ancla::centro, "#000000", letra);
  // The highlight and the label lie over the body, so each item needs the handlers: the pointer
  // meets whichever is on top.
  for (IdItem id : {fondo_, brillo_, borde_, texto_id_}) {
    c_.enlaza(id, Suceso::entra, [this] { entra(); });
    c_.enlaza(id, Suceso::sale, [this] { sale(); });
    c_.enlaza(id, Suceso::suelta, [this] { pulsa(); });
  }
  pinta();
}

void Boton::pon_texto(const std::string& t) { c_.cambia_texto(texto_id_, t); }

void Boton::caja(int x1, int y1, int x2, int y2) {
  x1_ = x1;
  y1_ = y1;
  x2_ = x2;
  y2_ = y2;
  c_.mueve(fondo_, x1, y1, x2, y2);
  // For the box 740, 466, 964, 538 the highlight ends at y = 502 and the label is centred on (852,
  // 502).
  c_.mueve(brillo_, x1, y1, x2, (y1 + y2) / 2);
  c_.mueve(borde_, x1, y1, x2, y2);
  c_.mueve(texto_id_, (x1 + x2) / 2, (y1 + y2) / 2, 0, 0);
}

void Boton::activar(bool si) {
  // The hover flag is left alone, so a button enabled under the pointer lights up at once.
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
  if (estilo_ == Estilo::linea) {
    // Gold like the small buttons' labels, lighter under the pointer.
    a = {"", "", "", !activo_ ? "#6d6555" : encima_ ? ORO_CLARO : ORO};
  } else if (!activo_) {
    // Hover is not looked at here: a disabled button keeps one look under the pointer.
    a = {"#2a2620", "#2f2a22", "#4a4334", "#6d6555"};
  } else if (estilo_ == Estilo::grande) {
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
  // The keyboard calls this without a pointer event, so the guard stands here and covers both ways
  // in.
  if (activo_ && visible_) accion_();
}

}  // namespace tvh
