// A button drawn on the window's canvas: body, light upper half, border and label.
//
// Threads: GUI thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/ventana.h"

namespace tvh {

class Boton {
 public:
  // The main button, the small ones beside it, or a line of text that does
  // something when clicked (no body drawn: its box only takes the pointer).
  enum class Estilo { normal, grande, linea };

  Boton(Ventana& c, int x1, int y1, int x2, int y2, const std::string& texto, std::function<void()> accion,
        Estilo estilo = Estilo::normal);

  void pon_texto(const std::string& t);
  // Moves the button to another box, its label to the box's centre.
  void caja(int x1, int y1, int x2, int y2);
  void activar(bool si);
  void mostrar(bool si);
  void pinta();
  // What a click does, when the button is enabled and shown (the keyboard's press).
  void pulsa();

  bool activo() const { return activo_; }
  bool visible() const { return visible_; }
  // The button's box on the canvas.
  int x1() const { return x1_; }
  int y1() const { return y1_; }
  int x2() const { return x2_; }
  int y2() const { return y2_; }
  bool encima() const { return encima_; }
  IdItem fondo() const { return fondo_; }
  IdItem texto() const { return texto_id_; }

 private:
  void entra();
  void sale();

  Ventana& c_;
  std::function<void()> accion_;
  Estilo estilo_;
  bool activo_ = true;
  bool encima_ = false;
  bool visible_ = true;
  int x1_, y1_, x2_, y2_;
  IdItem fondo_, brillo_, borde_, texto_id_;
};

}  // namespace tvh
