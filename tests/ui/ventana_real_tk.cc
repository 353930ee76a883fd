#include <sstream>

#include "tests/ui/ventana_real.h"

// Under LeakSanitizer: Tk 8.6's Xft font code drops the fontconfig patterns it
// prepares, and fontconfig keeps its parsed configuration for the whole process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tvh {

// Test-only door into the window's interpreter, defined in ventana_tk.cc.
std::string tk_evalua(Ventana& v, const std::string& script);

namespace prueba {

Caja caja_dibujada(Ventana& v, IdItem id) {
  std::istringstream s(tk_evalua(v, "update idletasks; .c bbox " + std::to_string(id)));
  Caja c;
  s >> c.x1 >> c.y1 >> c.x2 >> c.y2;
  return c;
}

std::string texto_dibujado(Ventana& v, IdItem id) { return tk_evalua(v, ".c itemcget " + std::to_string(id) + " -text"); }

void prepara_proceso() {}

}  // namespace prueba
}  // namespace tvh
