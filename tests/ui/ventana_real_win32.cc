#include <sstream>

#include "platform/servicios.h"
#include "tests/ui/ventana_real.h"

namespace tvh {

// Test-only door, defined in ventana_win32.cc.
std::string win32_item(Ventana& v, IdItem id, const std::string& que);

namespace prueba {

Caja caja_dibujada(Ventana& v, IdItem id) {
  std::istringstream s(win32_item(v, id, "caja"));
  Caja c;
  s >> c.x1 >> c.y1 >> c.x2 >> c.y2;
  return c;
}

std::string texto_dibujado(Ventana& v, IdItem id) { return win32_item(v, id, "texto"); }

// As the launcher's manifest declares it.
void prepara_proceso() { declara_dpi(); }

}  // namespace prueba
}  // namespace tvh
