// Xlib stays in this file: its macros (None, Status, Success...) would clash with
// the tests' own names.
#include "tests/app/cierra_ventana.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tvh::prueba {

namespace {

// Depth-first search: w itself is tested before its children, and the first exact title match is
// returned, or 0 if the subtree has none.
Window busca(Display* d, Window w, const std::string& titulo) {
  char* nombre = nullptr;
  if (XFetchName(d, w, &nombre) != 0 && nombre != nullptr) {
    const bool igual = titulo == nombre;
    XFree(nombre);
    if (igual) return w;
  }
  Window raiz = 0, padre = 0;
  Window* hijos = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &raiz, &padre, &hijos, &n) == 0) return 0;
  Window hallada = 0;
  // A match ends the loop instead of returning from it, so the child list is still freed.
  for (unsigned i = 0; i < n && hallada == 0; ++i) hallada = busca(d, hijos[i], titulo);
  if (hijos != nullptr) XFree(hijos);
  return hallada;
}

// One connection for the whole test program: a test that looks every few
// milliseconds must not open a connection each time, as the display server, slow
// on a loaded machine, falls behind on the closed ones and then turns the
// launcher's own connection away.
Display* pantalla() {
  static Display* d = nullptr;
  if (d == nullptr) {
    // A window that goes away while it is being looked at is an error reply, not
    // the end of the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    d = XOpenDisplay(nullptr);
  }
  return d;
}

}  // namespace

bool cierra_ventana(const std::string& titulo) {
  Display* d = pantalla();
  if (d == nullptr) return false;
  const Window w = busca(d, DefaultRootWindow(d), titulo);
  if (w != 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
  }
  XSync(d, False);
  return w != 0;
}

bool oculta_ventana(const std::string& titulo) {
  Display* d = pantalla();
  if (d == nullptr) return false;
  const Window w = busca(d, DefaultRootWindow(d), titulo);
  if (w != 0) XUnmapWindow(d, w);
  XSync(d, False);
  return w != 0;
}

bool ventana_a_la_vista(const std::string& titulo) {
  Display* d = pantalla();
  if (d == nullptr) return false;
  const Window w = busca(d, DefaultRootWindow(d), titulo);
  XWindowAttributes a{};
  return w != 0 && XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

}  // namespace tvh::prueba
