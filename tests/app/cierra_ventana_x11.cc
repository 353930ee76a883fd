// Xlib stays in this file: its macros (None, Status, Success...) would clash with
// the tests' own names.
#include "tests/app/cierra_ventana.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tvh::prueba {

namespace {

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
  for (unsigned i = 0; i < n && hallada == 0; ++i) hallada = busca(d, hijos[i], titulo);
  if (hijos != nullptr) XFree(hijos);
  return hallada;
}

}  // namespace

bool cierra_ventana(const std::string& titulo) {
  Display* d = XOpenDisplay(nullptr);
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
  XCloseDisplay(d);  // sends what is queued
  return w != 0;
}

bool oculta_ventana(const std::string& titulo) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Window w = busca(d, DefaultRootWindow(d), titulo);
  if (w != 0) XUnmapWindow(d, w);
  XCloseDisplay(d);
  return w != 0;
}

bool ventana_a_la_vista(const std::string& titulo) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Window w = busca(d, DefaultRootWindow(d), titulo);
  XWindowAttributes a{};
  const bool vista = w != 0 && XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
  XCloseDisplay(d);
  return vista;
}

}  // namespace tvh::prueba
