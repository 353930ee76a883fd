// What every window backend must do alike, tested once (ventana_contrato_test.cc)
// and compiled into each backend's test program.
#pragma once

namespace tvh::prueba {

// Whether this backend can open a window here (defined by each backend's tests).
bool hay_pantalla_para_ventanas();

}  // namespace tvh::prueba
