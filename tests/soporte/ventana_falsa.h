// A recording Ventana for tests of the window logic: every item and root-window
// setting is kept and can be queried, pointer events are fired by hand, timers run
// on a virtual clock and dialogs are answered from a script.
//
// Threads: the test thread only, like the real window's GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ventana.h"

namespace tvh::prueba {

enum class TipoItem { rectangulo, linea, texto, imagen };

struct Item {
  TipoItem tipo = TipoItem::rectangulo;
  // Rectangles and lines: x1 y1 x2 y2; texts and images: x y.
  std::vector<double> coords;
  std::string texto;
  std::string relleno;   // fill of a rectangle, colour of a line or text
  std::string contorno;  // rectangles only
  int grosor = 1;
  Ancla ancla = Ancla::nw;
  Letra letra;
  fs::path imagen;
  bool visible = true;
  std::map<Suceso, std::function<void()>> enlaces;

  bool enlazado(Suceso s) const { return enlaces.count(s) != 0; }
};

struct Raiz {
  std::string titulo;
  fs::path icono;        // the last .ico loaded
  std::string error_icono;  // the text of the last refusal, "" when none
  bool tamano_fijo = false;
  std::string fondo;
  std::string geometria;
  bool minimizada = false;
  bool destruida = false;
  // The canvas: 0 x 0 until `lienzo` is called.
  int ancho = 0;
  int alto = 0;
  std::string fondo_lienzo;
  // Beside the canvas: the taskbar's last state and fraction, how many times the
  // window asked for attention and was brought to the front, and what a screen
  // reader would find.
  EstadoTarea tarea = EstadoTarea::ninguno;
  double fraccion_tarea = 0;
  int atenciones = 0;
  int al_frente = 0;
  std::vector<ElementoAccesible> accesibles;
};

struct Dialogo {
  enum Tipo { carpeta, pregunta } tipo;
  std::string titulo;
  std::string texto;  // the initial folder, or the question's message
};

class VentanaFalsa : public Ventana {
 public:
  // --- Ventana ---
  void titulo(const std::string& t) override;
  void icono(const fs::path& ico) override;  // throws Error when the file is missing
  void tamano_fijo() override;
  void color_fondo(const std::string& color) override;
  std::pair<int, int> pantalla() override { return tam_pantalla; }
  void geometria(const std::string& g) override;
  void minimiza() override;
  void destruye() override;  // also drops every pending timer
  bool existe() const override { return !raiz_.destruida; }
  void lienzo(int ancho, int alto, const std::string& fondo) override;
  IdItem rectangulo(double x1, double y1, double x2, double y2, const std::string& relleno,
                    const std::string& contorno, int grosor) override;
  IdItem linea(double x1, double y1, double x2, double y2, const std::string& color) override;
  IdItem texto(double x, double y, const std::string& t, Ancla ancla, const std::string& color,
               const Letra& letra) override;
  IdItem imagen(double x, double y, const fs::path& png) override;  // throws Error when missing
  // Every character as wide as Palatino's average over running text at 96 DPI (as
  // P052 measures in Tk): 0.42 of the size in pixels, 0.45 in bold.
  double ancho_texto(const std::string& t, const Letra& letra) override;
  void cambia_texto(IdItem id, const std::string& t) override;
  void cambia_relleno(IdItem id, const std::string& color) override;
  void cambia_contorno(IdItem id, const std::string& color) override;
  void mueve(IdItem id, double x1, double y1, double x2, double y2) override;
  void muestra(IdItem id, bool visible) override;
  void enlaza(IdItem id, Suceso s, std::function<void()> f) override;
  void teclas(std::function<void(Tecla)> f) override { teclas_ = std::move(f); }
  void cursor(const std::string& nombre) override;
  void despues(int ms, std::function<void()> f) override;
  // Runs due timers, advancing the clock to each, until the window is destroyed
  // or no timer is left, and a wake's function whenever one is pending. Never
  // waits.
  void bucle() override;
  void al_avisar(std::function<void()> f) override { al_avisar_ = std::move(f); }
  // Any thread: the next `avanza` or `bucle` on the test thread runs the wake's
  // function, before its timers and after each.
  void avisa() override {
    avisos_.n.fetch_add(1);
    avisos_.pendiente = true;
  }
  // Pops the next scripted answer; "" (cancelled) when the script is empty.
  std::string elige_carpeta(const std::string& titulo, const std::string& inicial) override;
  // Pops the next scripted answer; false when the script is empty.
  bool pregunta(const std::string& titulo, const std::string& mensaje) override;
  void progreso_tarea(EstadoTarea estado, double fraccion) override;
  void pide_atencion() override;
  // Also restores a minimised window.
  void al_frente() override;
  void accesibles(std::vector<ElementoAccesible> elementos) override;

  // --- Inspection ---
  // Throws std::out_of_range for an id never handed out.
  const Item& item(IdItem id) const;
  // Every id, in creation (drawing) order.
  std::vector<IdItem> items() const;
  // The first text item whose text equals `t` (or starts with it when `prefijo`);
  // 0 when there is none.
  IdItem busca_texto(const std::string& t, bool prefijo = false) const;
  const Raiz& raiz() const { return raiz_; }
  const std::string& cursor_actual() const { return cursor_; }
  const std::vector<Dialogo>& dialogos() const { return dialogos_; }

  // --- Driving ---
  // Runs the item's callable for `s`, as Tk would for a pointer event. Hidden
  // items, unbound events and a destroyed window do nothing; returns whether
  // something ran. Exceptions from the callable reach the caller.
  bool dispara(IdItem id, Suceso s);
  // A key pressed in the window; false when nothing listens (or the window is gone).
  bool pulsa_tecla(Tecla t) {
    if (!existe() || !teclas_) return false;
    std::function<void(Tecla)> f = teclas_;
    f(t);
    return true;
  }
  // Moves the virtual clock forward by `ms`, firing every timer that falls due in
  // that span in time order (ties in arming order), including timers armed by a
  // firing timer.
  void avanza(std::int64_t ms);
  std::int64_t ahora_ms() const { return ahora_; }
  // Calls of `avisa` so far.
  int avisos() const { return avisos_.n.load(); }
  // Due times of the pending timers, soonest first.
  std::vector<std::int64_t> temporizadores() const;

  std::deque<std::string> respuestas_carpeta;
  std::deque<bool> respuestas_pregunta;
  // Runs while a dialog is open, before its answer: a modal dialog's own loop
  // runs the window's timers and may pass on clicks.
  std::function<void()> durante_dialogo;
  std::pair<int, int> tam_pantalla{1920, 1080};

 private:
  struct Temporizador {
    std::int64_t cuando;
    std::uint64_t orden;
    std::function<void()> f;
  };

  Item& item_mut(IdItem id);
  IdItem nuevo(Item it);
  // Fires the soonest timer due by `limite`; false when there is none.
  bool dispara_siguiente(std::int64_t limite);
  // Runs the wake's function when a wake is pending.
  void atiende_aviso();

  Raiz raiz_;
  std::function<void(Tecla)> teclas_;
  std::string cursor_;
  std::vector<Item> items_;  // id = index + 1, as Tk numbers them
  std::vector<Dialogo> dialogos_;
  std::vector<Temporizador> pendientes_;
  std::uint64_t armados_ = 0;
  std::int64_t ahora_ = 0;
  std::function<void()> al_avisar_;
  // Written by any thread; moved with the window as plain values.
  struct Avisos {
    std::atomic<bool> pendiente{false};
    std::atomic<int> n{0};
    Avisos() = default;
    Avisos(Avisos&& o) noexcept : pendiente(o.pendiente.load()), n(o.n.load()) {}
    Avisos& operator=(Avisos&& o) noexcept {
      pendiente = o.pendiente.load();
      n = o.n.load();
      return *this;
    }
  } avisos_;
};

}  // namespace tvh::prueba
