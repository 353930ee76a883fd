// Closing a top-level window as a player does, with the window manager's close
// button: the window is asked to close (WM_DELETE_WINDOW), not destroyed.
#pragma once

#include <string>

namespace tvh::prueba {

// True when a window titled `titulo` was found on the display and told to close.
bool cierra_ventana(const std::string& titulo);

}  // namespace tvh::prueba
