// The window toolkit as the launcher uses it: one fixed root window holding one
// canvas, one-shot timers, the event loop and two dialogs.
// Backends: ventana_tk.cc (Tk 8.6 through its C API), ventana_win32.cc, and a
// recording fake for tests (tests/soporte/ventana_falsa.h).
//
// Threads: every call, and every callback the backend makes, happens on the GUI
// thread (the thread that created the window and runs `bucle`); `avisa` alone may
// be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvh {

namespace fs = std::filesystem;

using IdItem = int;

enum class Ancla { nw, ne, w, centro };
enum class Suceso { entra, sale, suelta };  // pointer enter, leave, left-button release
// Keys pressed in the window (its dialogs keep their own): Tab, Shift+Tab, Enter
// (either key), the space bar. A held Enter or space presses once: the keyboard's
// auto-repeats of them are not passed on (a held Tab goes on moving).
enum class Tecla { tab, tab_atras, intro, espacio };

struct Letra {
  std::string familia;
  int puntos = 10;
  bool negrita = false;
};

// The state of the work the taskbar button shows: none, running, paused by the
// player, stopped by a failure.
enum class EstadoTarea { ninguno, normal, en_pausa, error };

// One thing a screen reader reads on the canvas.
struct ElementoAccesible {
  enum class Rol { boton, texto, barra };
  Rol rol = Rol::texto;
  // What is read: a button's or a line's text.
  std::string nombre;
  // A progress bar's value as read ("45 %"); "" for the rest.
  std::string valor;
  // A button that cannot be pressed now reads as unavailable.
  bool activo = true;
  // The keyboard's focus is on it (the focus ring).
  bool foco = false;
  // Where it is drawn, in canvas pixels.
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  // A button's press, for a reader's "default action"; run on the GUI thread from
  // the window's loop, never inside the reader's call.
  std::function<void()> pulsa;
};

class Ventana {
 public:
  virtual ~Ventana() = default;

  // --- Root window ---
  virtual void titulo(const std::string& t) = 0;
  // Throws Error when the .ico cannot be used; the window then keeps its default icon.
  virtual void icono(const fs::path& ico) = 0;
  virtual void tamano_fijo() = 0;  // not resizable in either direction
  virtual void color_fondo(const std::string& color) = 0;
  // Screen width and height in pixels.
  virtual std::pair<int, int> pantalla() = 0;
  // "WxH+X+Y".
  virtual void geometria(const std::string& g) = 0;
  virtual void minimiza() = 0;
  // Destroys the window; `bucle` returns and `existe` answers false afterwards.
  virtual void destruye() = 0;
  virtual bool existe() const = 0;

  // --- The one canvas (created and packed by `lienzo`) ---
  virtual void lienzo(int ancho, int alto, const std::string& fondo) = 0;
  // Colours are "#rrggbb"; "" means none (no fill, no outline).
  virtual IdItem rectangulo(double x1, double y1, double x2, double y2, const std::string& relleno,
                            const std::string& contorno, int grosor) = 0;
  virtual IdItem linea(double x1, double y1, double x2, double y2, const std::string& color) = 0;
  virtual IdItem texto(double x, double y, const std::string& t, Ancla ancla, const std::string& color,
                       const Letra& letra) = 0;
  // A PNG picture with its top-left corner at (x, y). Throws Error when it cannot
  // be loaded.
  virtual IdItem imagen(double x, double y, const fs::path& png) = 0;
  // How wide `t` is drawn in `letra`, in canvas pixels.
  virtual double ancho_texto(const std::string& t, const Letra& letra) = 0;

  virtual void cambia_texto(IdItem id, const std::string& t) = 0;
  // The fill of a rectangle or the colour of a text or line.
  virtual void cambia_relleno(IdItem id, const std::string& color) = 0;
  virtual void cambia_contorno(IdItem id, const std::string& color) = 0;
  virtual void mueve(IdItem id, double x1, double y1, double x2, double y2) = 0;
  // Hidden items are not drawn and receive no pointer events.
  virtual void muestra(IdItem id, bool visible) = 0;
  virtual void enlaza(IdItem id, Suceso s, std::function<void()> f) = 0;
  // Where the window's keys go; the window itself moves no focus with them.
  virtual void teclas(std::function<void(Tecla)> f) = 0;
  // The canvas cursor: "hand2" or "" for the normal one.
  virtual void cursor(const std::string& nombre) = 0;

  // --- Time and the loop ---
  virtual void despues(int ms, std::function<void()> f) = 0;
  // Runs the event loop until the window is destroyed.
  virtual void bucle() = 0;
  // What the loop runs when `avisa` woke it; none: nothing.
  virtual void al_avisar(std::function<void()> f) = 0;
  // Any thread, for as long as the object exists: wakes the loop, which soon runs
  // the function of `al_avisar` on the GUI thread, once for any number of calls
  // made before it ran (also inside a dialog's own loop, as timers do). An idle
  // loop is not woken otherwise: it sleeps until something happens.
  virtual void avisa() = 0;

  // --- Dialogs, owned by the window ---
  // The folder chosen, "" when cancelled. A folder that does not exist yet may be
  // typed in and is accepted.
  virtual std::string elige_carpeta(const std::string& titulo, const std::string& inicial) = 0;
  // Yes or no; Escape (or closing it) answers no, the safe choice, and so does
  // Enter: no is the button the dialog starts on.
  virtual bool pregunta(const std::string& titulo, const std::string& mensaje) = 0;

  // --- What the system shows of the window beside its canvas ---
  // The progress on the window's taskbar button (Windows 7 and later; nothing
  // where the desktop has none): `fraccion` from 0 to 1, unused with `ninguno`.
  virtual void progreso_tarea(EstadoTarea estado, double fraccion) = 0;
  // A long job ended: when the window is not in front, it asks for the player's
  // eyes (Windows flashes its taskbar button until it is brought up); in front,
  // nothing.
  virtual void pide_atencion() = 0;
  // Restores the window if minimised and brings it to the front, as far as the
  // system lets this process (Windows: when the program the player is using
  // handed it the right, `cede_primer_plano`; otherwise it flashes the button).
  virtual void al_frente() = 0;
  // What a screen reader finds on the canvas, in reading order, replacing what was
  // said before (the drawn items themselves mean nothing to it). Windows exposes it
  // through Microsoft Active Accessibility and tells readers what changed; where
  // the toolkit has no such service it is only kept.
  virtual void accesibles(std::vector<ElementoAccesible> elementos) = 0;
};

// The toolkit window of this platform. Throws Error when there is no display.
std::unique_ptr<Ventana> crea_ventana();

}  // namespace tvh
