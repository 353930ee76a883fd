#include "tests/soporte/ventana_falsa.h"

#include <algorithm>
#include <stdexcept>

#include "platform/error.h"

namespace tvh::prueba {

// Calls after destruction are dropped, as the Tk backend drops them.

void VentanaFalsa::titulo(const std::string& t) {
  if (existe()) raiz_.titulo = t;
}

void VentanaFalsa::icono(const fs::path& ico) {
  if (!existe()) return;
  if (!fs::is_regular_file(ico)) {
    // The text is stored before the throw, so a test can still see the refusal when the caller
    // catches the error. The previous icon stays in place.
    raiz_.error_icono = "No se puede leer el icono " + ico.string();
    throw Error(raiz_.error_icono);
  }
  raiz_.icono = ico;
  raiz_.error_icono.clear();
}

void VentanaFalsa::tamano_fijo() {
  if (existe()) raiz_.tamano_fijo = true;
}

void VentanaFalsa::color_fondo(const std::string& color) {
  if (existe()) raiz_.fondo = color;
}

void VentanaFalsa::geometria(const std::string& g) {
  if (existe()) raiz_.geometria = g;
}

void VentanaFalsa::minimiza() {
  if (existe()) raiz_.minimizada = true;
}

void VentanaFalsa::progreso_tarea(EstadoTarea estado, double fraccion) {
  if (!existe()) return;
  raiz_.tarea = estado;
  raiz_.fraccion_tarea = fraccion;
}

void VentanaFalsa::pide_atencion() {
  if (existe()) ++raiz_.atenciones;
}

void VentanaFalsa::al_frente() {
  if (!existe()) return;
  ++raiz_.al_frente;
  raiz_.minimizada = false;
}

void VentanaFalsa::accesibles(std::vector<ElementoAccesible> elementos) {
  if (existe()) raiz_.accesibles = std::move(elementos);
}

void VentanaFalsa::destruye() {
  raiz_.destruida = true;
  // This may run inside a firing timer; dispara_siguiente has by then taken that timer off the
  // list, so clearing it does not touch the running callable.
  pendientes_.clear();
}

void VentanaFalsa::lienzo(int ancho, int alto, const std::string& fondo) {
  if (!existe()) return;
  raiz_.ancho = ancho;
  raiz_.alto = alto;
  raiz_.fondo_lienzo = fondo;
}

IdItem VentanaFalsa::nuevo(Item it) {
  // 0 is never a real id: the first item gets 1, and as items are not removed, an id stays valid
  // for the life of the object.
  if (!existe()) return 0;
  // Tk answers "invalid command name" here.
  if (raiz_.ancho == 0) throw Error("no hay lienzo");
  items_.push_back(std::move(it));
  return static_cast<IdItem>(items_.size());
}

IdItem VentanaFalsa::rectangulo(double x1, double y1, double x2, double y2, const std::string& relleno,
                                const std::string& contorno, int grosor) {
  Item it;
  it.tipo = TipoItem::rectangulo;
  it.coords = {x1, y1, x2, y2};
  it.relleno = relleno;
  it.contorno = contorno;
  it.grosor = grosor;
  return nuevo(std::move(it));
}

IdItem VentanaFalsa::linea(double x1, double y1, double x2, double y2, const std::string& color) {
  Item it;
  it.tipo = TipoItem::linea;
  it.coords = {x1, y1, x2, y2};
  it.relleno = color;
  return nuevo(std::move(it));
}

IdItem VentanaFalsa::texto(double x, double y, const std::string& t, Ancla ancla, const std::string& color,
                           const Letra& letra) {
  Item it;
  it.tipo = TipoItem::texto;
  it.coords = {x, y};
  it.texto = t;
  it.ancla = ancla;
  it.relleno = color;
  it.letra = letra;
  return nuevo(std::move(it));
}

IdItem VentanaFalsa::imagen(double x, double y, const fs::path& png) {
  // Tested before the file, so a missing image raises no error once the window is gone.
  if (!existe()) return 0;
  if (!fs::is_regular_file(png)) {
    throw Error("No se puede cargar la imagen " + png.string() + ": couldn't open \"" + png.string() +
                "\": no such file or directory");
  }
  Item it;
  it.tipo = TipoItem::imagen;
  it.coords = {x, y};
  it.imagen = png;
  return nuevo(std::move(it));
}

double VentanaFalsa::ancho_texto(const std::string& t, const Letra& letra) {
  std::size_t caracteres = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "ñu" is three bytes but two
  // characters. Points become pixels at 96/72, so four characters at 9 points give 4 * 12 * 0.42 =
  // 20.16, or 21.6 in bold.
  for (unsigned char c : t) caracteres += (c & 0xC0) != 0x80;
  return static_cast<double>(caracteres) * letra.puntos * 96.0 / 72.0 * (letra.negrita ? 0.45 : 0.42);
}

Item& VentanaFalsa::item_mut(IdItem id) {
  // Ids start at 1, so this also rejects the 0 that drawing on a destroyed window returns. The
  // reference handed back lasts only until the next item is added, which may move the vector.
  if (id < 1 || static_cast<std::size_t>(id) > items_.size()) {
    throw std::out_of_range("no hay item " + std::to_string(id));
  }
  return items_[static_cast<std::size_t>(id) - 1];
}

// The cast shares the range check; item_mut itself changes nothing. There is no test for
// destruction here, so items can be inspected afterwards.
const Item& VentanaFalsa::item(IdItem id) const { return const_cast<VentanaFalsa*>(this)->item_mut(id); }

void VentanaFalsa::cambia_texto(IdItem id, const std::string& t) {
  if (existe()) item_mut(id).texto = t;
}

void VentanaFalsa::cambia_relleno(IdItem id, const std::string& color) {
  if (existe()) item_mut(id).relleno = color;
}

void VentanaFalsa::cambia_contorno(IdItem id, const std::string& color) {
  if (existe()) item_mut(id).contorno = color;
}

void VentanaFalsa::mueve(IdItem id, double x1, double y1, double x2, double y2) {
  if (!existe()) return;
  Item& it = item_mut(id);
  // Texts and images hold a single point, so x2 and y2 are ignored for them and coords keeps its
  // length.
  if (it.coords.size() == 2) {
    it.coords = {x1, y1};
  } else {
    it.coords = {x1, y1, x2, y2};
  }
}

void VentanaFalsa::muestra(IdItem id, bool visible) {
  if (existe()) item_mut(id).visible = visible;
}

void VentanaFalsa::enlaza(IdItem id, Suceso s, std::function<void()> f) {
  if (existe()) item_mut(id).enlaces[s] = std::move(f);
}

void VentanaFalsa::cursor(const std::string& nombre) {
  if (existe()) cursor_ = nombre;
}

void VentanaFalsa::despues(int ms, std::function<void()> f) {
  // A negative delay counts as 0. Even then the callable does not run here but at the next avanza
  // or bucle, and armados_ gives it a rank among timers due at the same moment.
  if (existe()) pendientes_.push_back({ahora_ + std::max(ms, 0), armados_++, std::move(f)});
}

bool VentanaFalsa::dispara_siguiente(std::int64_t limite) {
  auto it = std::min_element(pendientes_.begin(), pendientes_.end(), [](const auto& a, const auto& b) {
    return a.cuando != b.cuando ? a.cuando < b.cuando : a.orden < b.orden;
  });
  if (it == pendientes_.end() || it->cuando > limite) return false;
  ahora_ = std::max(ahora_, it->cuando);
  // Out of the list before it runs: it may arm new timers.
  std::function<void()> f = std::move(it->f);
  // Erased before the call because f() may add timers or destroy the window, and either can
  // invalidate the iterator.
  pendientes_.erase(it);
  f();
  return true;
}

void VentanaFalsa::atiende_aviso() {
  if (!existe() || !avisos_.pendiente.exchange(false) || !al_avisar_) return;
  std::function<void()> f = al_avisar_;  // a copy: it may be replaced meanwhile
  f();
}

void VentanaFalsa::avanza(std::int64_t ms) {
  std::int64_t limite = ahora_ + ms;
  atiende_aviso();
  while (existe() && dispara_siguiente(limite)) atiende_aviso();
  ahora_ = std::max(ahora_, limite);
  atiende_aviso();
}

void VentanaFalsa::bucle() {
  atiende_aviso();
  while (existe() && dispara_siguiente(INT64_MAX)) atiende_aviso();
}

std::vector<std::int64_t> VentanaFalsa::temporizadores() const {
  std::vector<std::int64_t> r;
  for (const auto& t : pendientes_) r.push_back(t.cuando);
  std::sort(r.begin(), r.end());
  return r;
}

bool VentanaFalsa::dispara(IdItem id, Suceso s) {
  if (!existe()) return false;
  // An unknown id throws std::out_of_range here rather than returning false.
  const Item& it = item(id);
  auto e = it.enlaces.find(s);
  if (!it.visible || e == it.enlaces.end() || !e->second) return false;
  std::function<void()> f = e->second;  // a copy: it may rebind itself
  f();
  return true;
}

std::vector<IdItem> VentanaFalsa::items() const {
  std::vector<IdItem> r;
  for (std::size_t i = 0; i < items_.size(); ++i) r.push_back(static_cast<IdItem>(i + 1));
  return r;
}

IdItem VentanaFalsa::busca_texto(const std::string& t, bool prefijo) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (it.tipo != TipoItem::texto) continue;
    // Hidden items match too, since visible is not consulted. A text shorter than the prefix
    // compares as different.
    if (prefijo ? it.texto.compare(0, t.size(), t) == 0 : it.texto == t) return static_cast<IdItem>(i + 1);
  }
  return 0;
}

std::string VentanaFalsa::elige_carpeta(const std::string& titulo, const std::string& inicial) {
  if (!existe()) return "";
  dialogos_.push_back({Dialogo::carpeta, titulo, inicial});
  // The dialog is recorded before this call, so the callable can see it, and the answer is read
  // after, so the callable can still add one to the script.
  if (durante_dialogo) durante_dialogo();
  if (respuestas_carpeta.empty()) return "";
  std::string r = respuestas_carpeta.front();
  respuestas_carpeta.pop_front();
  return r;
}

bool VentanaFalsa::pregunta(const std::string& titulo, const std::string& mensaje) {
  // A destroyed window records no dialog and uses up no answer.
  if (!existe()) return false;
  dialogos_.push_back({Dialogo::pregunta, titulo, mensaje});
  if (durante_dialogo) durante_dialogo();
  if (respuestas_pregunta.empty()) return false;
  bool r = respuestas_pregunta.front();
  respuestas_pregunta.pop_front();
  return r;
}

}  // namespace tvh::prueba
