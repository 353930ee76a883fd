// Closing a top-level window as a player does, with the window manager's close
// button: the window is asked to close (WM_DELETE_WINDOW), not destroyed.
#pragma once

#include <string>

namespace tvh::prueba {

// True when a window titled `titulo` was found on the display and told to close.
bool cierra_ventana(const std::string& titulo);
// Takes the window titled `titulo` off the screen as a window manager iconifying it
// does (it unmaps it); true when found.
bool oculta_ventana(const std::string& titulo);
// Whether the window titled `titulo` is on the screen (mapped and viewable).
bool ventana_a_la_vista(const std::string& titulo);

}  // namespace tvh::prueba
