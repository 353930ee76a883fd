// What the launcher's tests on a real window need from each backend: an item's
// box as drawn and its text, read from the toolkit itself (ventana_real_tk.cc,
// ventana_real_win32.cc).
#pragma once

#include <string>

#include "platform/ventana.h"

namespace tvh::prueba {

// An item's box in the window's own pixels (on Windows scaled by the DPI).
struct Caja {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
Caja caja_dibujada(Ventana& v, IdItem id);
// A text item's text as the toolkit holds it.
std::string texto_dibujado(Ventana& v, IdItem id);
// Sets the process up as the launcher's entry point does (its DPI), before any
// window.
void prepara_proceso();

}  // namespace tvh::prueba
