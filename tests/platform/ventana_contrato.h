// What every window backend must do alike, tested once (ventana_contrato_test.cc)
// and compiled into each backend's test program.
#pragma once

#include "platform/ventana.h"

namespace tvh::prueba {

// Defined by each backend's tests.
// Whether this backend can open a window here.
bool hay_pantalla_para_ventanas();
// Shows the window and gives it the keyboard.
void prepara_teclado(Ventana& v);
// Presses `t` in the window, as the player's keyboard would reach it.
void manda_tecla(Ventana& v, Tecla t);
// Presses Escape in the question now open (called from a timer its loop runs).
void escape_en_la_pregunta(Ventana& v);

}  // namespace tvh::prueba
