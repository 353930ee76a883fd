// What every window backend must do alike, tested once (ventana_contrato_test.cc)
// and compiled into each backend's test program. Where a case must read what the
// backend holds or drive it as the system would, it goes through a hook below,
// defined by each backend's tests.
#pragma once

#include <optional>
#include <string>

#include "platform/ventana.h"

namespace tvh::prueba {

// Whether this backend can open a window here.
bool hay_pantalla_para_ventanas();

// --- The keyboard ---
// Shows the window and gives it the keyboard.
void prepara_teclado(Ventana& v);
// Presses `t` in the window, as the player's keyboard would reach it.
void manda_tecla(Ventana& v, Tecla t);
// An auto-repeat of `t`, as the keyboard sends it while the key is held down.
void repite_tecla(Ventana& v, Tecla t);
// Presses Escape in the question now open (called from a timer its loop runs).
void escape_en_la_pregunta(Ventana& v);
// Presses Enter in the question now open, on the button it has the focus on.
void intro_en_la_pregunta(Ventana& v);

// --- Items ---
// A property of item `id` as the backend keeps it, in Tk's words: "tipo"
// (rectangle, line, text, image), "coords" (one decimal each: four numbers, two
// for a text), "texto", "relleno", "contorno" ("" for none), "estado" (normal,
// hidden).
std::string propiedad(Ventana& v, IdItem id, const std::string& que);
// The canvas's cursor: "hand2", or "" for the normal one.
std::string cursor_del_lienzo(Ventana& v);

// --- The pointer ---
// Shows the window where the pointer reaches it.
void prepara_puntero(Ventana& v);
// Moves the pointer to (x, y) on the canvas; returns once the window has seen it.
void lleva_puntero(Ventana& v, int x, int y);
// Presses and releases the left button where the pointer is; returns once the
// window has handled both.
void clic(Ventana& v);

// --- The system ---
// Closes the window as the system's close button (the window manager's) does.
void cierra_como_el_sistema(Ventana& v);
// Whether the window is minimised (iconified).
bool minimizada(Ventana& v);

// --- Dialogs (called from a timer the dialog's own loop runs) ---
struct DialogoAbierto {
  std::string texto;          // a question's message ("" for the folder dialog)
  bool de_la_ventana = false;  // owned by the window, over it
};
// The dialog titled `titulo`, when it is open and showing; none before.
std::optional<DialogoAbierto> dialogo_abierto(Ventana& v, const std::string& titulo);
// Answers the question titled `titulo` with its yes or no button.
void contesta_pregunta(Ventana& v, const std::string& titulo, bool si);
// Types `carpeta` into the folder dialog titled `titulo` and accepts it (for a
// folder that does not exist yet, as often as the dialog asks); none cancels it.
void contesta_carpeta(Ventana& v, const std::string& titulo, const std::optional<std::string>& carpeta);

}  // namespace tvh::prueba
