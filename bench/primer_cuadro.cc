// One start of a program with a window, timed from just before the process is
// created until its top-level window titled `--titulo` is mapped and its contents
// are drawn. Prints the milliseconds on one line, then ends the program (SIGKILL)
// and waits for it, so that runs can follow each other (the launcher holds a
// single-instance port while it lives).
//
//   bench_primer_cuadro --titulo "TORVENHOLD Launcher" [--plazo 20] [--captura F.ppm] -- PROGRAMA [ARGS...]
//
// --captura saves the window as the measure saw it drawn, to check the criterion.
//
// Drawn means the window no longer shows one flat colour: the launcher's canvas
// paints its picture and items in one copy from an off-screen buffer, so the first
// rows seen with many colours belong to the whole first frame. The rows are read
// from the screen (XGetImage of the root window: Xvfb has no compositor), a few at
// a time every half millisecond, which costs the server far less than the frame.
//
// Xlib stays in this file: its macros (None, Status, Success...) clash with
// ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

double segundos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void duerme_us(long us) {
  timespec t{us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

// Errors from windows that vanish between listing and reading are expected.
int ignora_errores(Display*, XErrorEvent*) { return 0; }

// A viewable window at any depth under `w` whose name is `titulo`.
Window busca(Display* d, Window w, const std::string& titulo) {
  char* nombre = nullptr;
  if (XFetchName(d, w, &nombre) != 0 && nombre != nullptr) {
    const bool igual = titulo == nombre;
    XFree(nombre);
    if (igual) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable) return w;
      return 0;
    }
  }
  Window raiz = 0;
  Window padre = 0;
  Window* hijos = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &raiz, &padre, &hijos, &n) == 0) return 0;
  Window hallada = 0;
  for (unsigned i = 0; i < n && hallada == 0; ++i) hallada = busca(d, hijos[i], titulo);
  if (hijos != nullptr) XFree(hijos);
  return hallada;
}

// Distinct colours in a few rows spread over the window, read from the screen.
std::size_t colores(Display* d, Window w) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable || a.width <= 0 || a.height <= 0) return 0;
  int x = 0;
  int y = 0;
  Window hijo = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &hijo);
  std::set<unsigned long> vistos;
  for (int fila = 1; fila < 8; ++fila) {
    XImage* im = XGetImage(d, DefaultRootWindow(d), x, y + a.height * fila / 8, static_cast<unsigned>(a.width), 1,
                           AllPlanes, ZPixmap);
    if (im == nullptr) return 0;
    for (int i = 0; i < a.width; ++i) vistos.insert(XGetPixel(im, i, 0));
    XDestroyImage(im);
  }
  return vistos.size();
}

// The window as it is on the screen now, as a binary PPM.
void guarda_ppm(Display* d, Window w, const std::string& ruta) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0) return;
  int x = 0;
  int y = 0;
  Window hijo = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &hijo);
  XImage* im = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(a.width),
                         static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (im == nullptr) return;
  if (FILE* f = std::fopen(ruta.c_str(), "wb")) {
    std::fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
    for (int j = 0; j < a.height; ++j) {
      for (int i = 0; i < a.width; ++i) {
        const unsigned long p = XGetPixel(im, i, j);
        const unsigned char rgb[3] = {static_cast<unsigned char>((p & im->red_mask) >> 16),
                                      static_cast<unsigned char>((p & im->green_mask) >> 8),
                                      static_cast<unsigned char>(p & im->blue_mask)};
        std::fwrite(rgb, 1, 3, f);
      }
    }
    std::fclose(f);
  }
  XDestroyImage(im);
}

[[noreturn]] void uso(const char* motivo) {
  std::fprintf(stderr,
               "bench_primer_cuadro: %s\nuso: bench_primer_cuadro --titulo T [--plazo S] [--captura F.ppm] -- PROGRAMA "
               "[ARGS...]\n",
               motivo);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string titulo;
  std::string captura;
  double plazo = 20;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) uso(("falta el valor de " + a).c_str());
    if (a == "--titulo") {
      titulo = argv[++i];
    } else if (a == "--captura") {
      captura = argv[++i];
    } else if (a == "--plazo") {
      plazo = std::atof(argv[++i]);
    } else {
      uso(("opción desconocida: " + a).c_str());
    }
  }
  if (titulo.empty() || i >= argc) uso("faltan el título o el programa");

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) uso("no hay pantalla (DISPLAY)");
  XSetErrorHandler(ignora_errores);

  std::vector<char*> orden(argv + i, argv + argc);
  orden.push_back(nullptr);
  const double inicio = segundos();
  pid_t pid = -1;
  if (posix_spawn(&pid, orden[0], nullptr, nullptr, orden.data(), environ) != 0) uso("no se pudo arrancar el programa");

  double mapeada = -1;
  double dibujada = -1;
  int estado = 0;
  bool termino = false;
  while (segundos() - inicio < plazo) {
    if (waitpid(pid, &estado, WNOHANG) == pid) {
      termino = true;
      break;
    }
    Window w = busca(d, DefaultRootWindow(d), titulo);
    if (w != 0) {
      if (mapeada < 0) mapeada = segundos() - inicio;
      if (colores(d, w) >= 16) {
        dibujada = segundos() - inicio;
        if (!captura.empty()) guarda_ppm(d, w, captura);
        break;
      }
    }
    duerme_us(500);
  }
  if (!termino) {
    kill(pid, SIGKILL);
    waitpid(pid, &estado, 0);
  }
  XCloseDisplay(d);
  if (dibujada < 0) {
    std::fprintf(stderr, "bench_primer_cuadro: %s\n",
                 termino ? "el programa terminó sin dibujar su ventana" : "plazo agotado sin primer cuadro");
    return 1;
  }
  std::printf("primer_cuadro_ms %.1f mapeada_ms %.1f\n", dibujada * 1000, mapeada * 1000);
  return 0;
}
