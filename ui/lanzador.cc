// The controller's construction, settings, log and the window's display operations.
#include "ui/lanzador.h"

#include <algorithm>
#include <cassert>

#include "comun/ajustes.h"
#include "comun/carpeta_juego.h"
#include "comun/configuracion.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "upkeep/autoactualiza.h"

namespace tvh {

namespace {

// The argument list as the banner shows it: ['--dir', 'C:\\x'].
std::string lista_banner(const std::vector<std::string>& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s += ", ";
    bool dobles = a[i].find('\'') != std::string::npos && a[i].find('"') == std::string::npos;
    char q = dobles ? '"' : '\'';
    s += q;
    for (char c : a[i]) {
      if (c == '\\') {
        s += "\\\\";
      } else if (c == q) {
        s += '\\';
        s += c;
      } else {
        s += c;
      }
    }
    s += q;
  }
  return s + "]";
}

// The lines' fonts, and how wide each may grow: the status and detail lines end
// before the main button (at 740), the folder line at the window's right margin.
Letra letra(int puntos, bool negrita = false) { return Letra{std::string(LETRA), puntos, negrita}; }
constexpr double kAnchoEstado = 740 - 16 - 36;
constexpr double kAnchoCarpeta = Lanzador::W - 36 - 36;

}  // namespace

Lanzador::Lanzador(Ventana& ventana, Argumentos a, Entorno& entorno, std::vector<std::string> claves)
    : args_(std::move(a)), claves_(std::move(claves)), v_(ventana), ent_(entorno), eventos_(std::make_shared<ColaEventos>()),
      flujo_(args_.tiene("auto") ? Politica::desatendida(args_.tiene("jugar")) : Politica::con_jugador()),
      hilo_gui_(std::this_thread::get_id()) {
  v_.titulo(std::string(APP_NOMBRE) + " Launcher");
  v_.tamano_fijo();
  v_.color_fondo(std::string(FONDO));
  try {
    v_.icono(ent_.recurso("assets/icono.ico"));
  } catch (const std::exception&) {
    // The window keeps the toolkit's default icon.
  }
  ruta_cfg_ = ent_.carpeta_config() / "launcher_config.json";
  ruta_log_ = ent_.carpeta_config() / "launcher.log";
  cfg_ = lee_cfg();
  // A folder given on the command line is looked at before it is kept, once the
  // window is there to show why not or to ask.
  std::optional<fs::path> dir;
  if (args_.tiene("dir")) {
    dir = carpeta_absoluta(args_.texto("dir"));
    if (cfg_texto("install_dir") == utf8_de_ruta(*dir)) dir.reset();
  }
  std::optional<fs::path> exe = ent_.exe_propio();
  log("=== " + std::string(APP_NOMBRE) + " Launcher " + std::string(APP_VERSION) +
      " | exe=" + (exe ? utf8_de_ruta(*exe) : std::string("None")) + " | args=" + lista_banner(ent_.argumentos()));
  construye_ventana();
  auto [ancho, alto] = v_.pantalla();
  // Floor division, then clamped: a small screen puts the window at the corner.
  auto piso = [](int n, int d) { return n >= 0 ? n / d : -((-n + d - 1) / d); };
  int x = std::max(0, piso(ancho - W, 2));
  int y = std::max(0, piso(alto - H, 3));
  v_.geometria(std::to_string(W) + "x" + std::to_string(H) + "+" + std::to_string(x) + "+" + std::to_string(y));
  if (dir) {
    if (std::optional<std::string> rechazo = rechaza_carpeta(*dir)) {
      rechazo_dir_ = *rechazo;
      // Nothing else would end an unattended run: it was given a folder it cannot use.
      termina_si(Final::error);
    } else {
      pon_cfg("install_dir", utf8_de_ruta(*dir));
      pinta_carpeta();
      estado_botones();
      log("carpeta: " + utf8_de_ruta(*dir));
    }
  }
  if (exe) limpia_old(*exe, [this](const std::string& t) { log(t); });
  v_.despues(100, [this] { bucle(); });
  v_.despues(200, [this] { carga_manifest(); });
  v_.despues(400, [this] { sondea_servidor(); });
  // An unattended run (a test, a scheduled repair) leaves the player's desktop alone.
  if (flujo_.politica().toca_escritorio()) en_hilo([this] { crea_accesos(); }, nullptr);
}

Lanzador::~Lanzador() {
  for (Trabajo& t : trabajos_) t.hilo.join();
}

bool Lanzador::en_hilo(std::function<void()> f, EventoFallo evento_fallo) {
  comprueba_hilo_gui();
  std::erase_if(trabajos_, [](Trabajo& t) {
    if (!*t.hecho) return false;
    t.hilo.join();  // its function has returned: the thread is ending
    return true;
  });
  try {
    trabajos_.reserve(trabajos_.size() + 1);
    auto hecho = std::make_shared<std::atomic<bool>>(false);
    trabajos_.push_back(Trabajo{std::thread([hecho, f = std::move(f)] {
                                  try {
                                    f();
                                  } catch (...) {
                                    // Every job turns its failures into events or log
                                    // lines itself; nothing may escape a thread.
                                  }
                                  *hecho = true;
                                }),
                                hecho});
    return true;
  } catch (const std::exception& e) {
    const std::string texto = "no se pudo iniciar un hilo: " + texto_fallo(e);
    log(texto);
    if (evento_fallo) eventos_->pon(evento_fallo(texto));
    return false;
  }
}

bool Lanzador::trabajando() const {
  comprueba_hilo_gui();
  return std::any_of(trabajos_.begin(), trabajos_.end(), [](const Trabajo& t) { return !*t.hecho; });
}

void Lanzador::comprueba_hilo_gui() const { assert(std::this_thread::get_id() == hilo_gui_); }

void Lanzador::sucede(Hecho e) {
  comprueba_hilo_gui();
  const Fase antes = flujo_.fase();
  if (!flujo_.sucede(e)) {
    log("flujo: " + std::string(nombre_entrada(e)) + " no cabe en " + std::string(nombre_fase(antes)));
  }
}

bool Lanzador::termina_si(Final f) {
  comprueba_hilo_gui();
  std::optional<int> codigo = flujo_.politica().salida(f);
  if (codigo) fin_auto(*codigo);
  return codigo.has_value();
}

void Lanzador::despues_si_sigue(int ms, const std::string& que, std::function<void()> f) {
  comprueba_hilo_gui();
  v_.despues(ms, [this, que, f = std::move(f), turno = flujo_.turno()] {
    if (flujo_.turno() != turno) {
      log(que + ": no se hace, el lanzador pasó a " + std::string(nombre_fase(flujo_.fase())));
      return;
    }
    f();
  });
}

// --- Settings file and log ---

Json Lanzador::lee_cfg() { return tvh::lee_cfg(ruta_cfg_); }

void Lanzador::guarda_cfg() {
  Json copia;
  {
    std::lock_guard<std::mutex> g(m_cfg_);
    copia = cfg_;
  }
  tvh::guarda_cfg(ruta_cfg_, copia, [this](const std::string& t) { log(t); });
}

void Lanzador::log(const std::string& t) { escribe_log(ruta_log_, t); }

std::string Lanzador::cfg_texto(const std::string& clave) {
  std::lock_guard<std::mutex> g(m_cfg_);
  auto it = cfg_.find(clave);
  return it != cfg_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Lanzador::pon_cfg(const std::string& clave, Json valor) {
  {
    std::lock_guard<std::mutex> g(m_cfg_);
    cfg_[clave] = std::move(valor);
  }
  guarda_cfg();
}

// --- Install folder and server ---

std::optional<fs::path> Lanzador::raiz() const {
  std::lock_guard<std::mutex> g(m_cfg_);
  auto it = cfg_.find("install_dir");
  if (it == cfg_.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return ruta_de_utf8(it->get_ref<const std::string&>());
}

std::string Lanzador::server_host() const {
  if (args_.tiene("server")) return args_.texto("server");
  {
    std::lock_guard<std::mutex> g(m_cfg_);
    auto it = cfg_.find("server_host");
    if (it != cfg_.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  if (manifest_) {
    auto it = manifest_->documento().find("server_host");
    if (it != manifest_->documento().end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(SERVER_HOST);
}

fs::path unidad_con_mas_sitio(const std::function<std::optional<std::int64_t>(const fs::path&)>& libre,
                              const fs::path& personal) {
  std::int64_t mejor = 0;
  fs::path carpeta = personal / std::string(APP_NOMBRE);
  for (char letra = 'C'; letra <= 'Z'; ++letra) {
    fs::path unidad = std::string(1, letra) + ":\\";
    std::optional<std::int64_t> n = libre(unidad);
    if (n && *n > mejor) {
      mejor = *n;
      // Written as Windows writes it, whatever the build's own separator.
      carpeta = std::string(1, letra) + ":\\" + std::string(APP_NOMBRE);
    }
  }
  return carpeta;
}

// --- Window ---

void Lanzador::construye_ventana() {
  v_.lienzo(W, H, std::string(FONDO));
  try {
    v_.imagen(0, 0, ent_.recurso("assets/fondo.png"));
  } catch (const std::exception& e) {
    log("sin fondo: " + texto_fallo(e));
  }
  v_.linea(30, 430, W - 30, 430, std::string(ORO_OSCURO));
  vista_.t_version =
      v_.texto(W - 16, 14, "Lanzador v" + std::string(APP_VERSION), Ancla::ne, std::string(GRIS), letra(9));
  vista_.t_srv = v_.texto(W - 16, 32, "Servidor: comprobando...", Ancla::ne, std::string(GRIS), letra(9));
  v_.texto(32, 14, "Build 12.1.0.69933", Ancla::nw, std::string(GRIS), letra(9));
  vista_.t_estado = v_.texto(36, 458, "Cargando...", Ancla::w, std::string(TEXTO), letra(14, true));
  v_.rectangulo(34, 480, 702, 502, "#120f0b", std::string(ORO_OSCURO), 1);
  vista_.barra_r = v_.rectangulo(36, 482, 36, 500, std::string(ORO), "", 0);
  vista_.barra_b = v_.rectangulo(36, 482, 36, 491, std::string(ORO_CLARO), "", 0);
  vista_.t_detalle = v_.texto(36, 518, "", Ancla::w, std::string(GRIS), letra(10));
  vista_.t_carpeta = v_.texto(36, 588, "", Ancla::w, std::string(GRIS), letra(9));
  // Under the buttons: drawn 4 px around one, it never takes its clicks.
  vista_.anillo = v_.rectangulo(0, 0, 0, 0, "", std::string(ORO_CLARO), 2);
  v_.muestra(vista_.anillo, false);
  vista_.b_jugar = std::make_unique<Boton>(v_, 740, 466, 964, 538, "JUGAR", [this] { accion_principal(); }, true);
  vista_.b_carpeta = std::make_unique<Boton>(v_, 36, 545, 166, 571, "CARPETA", [this] { elige_carpeta(); });
  vista_.b_reparar = std::make_unique<Boton>(v_, 176, 545, 306, 571, "REPARAR", [this] { reparar(); });
  vista_.b_pausa = std::make_unique<Boton>(v_, 316, 545, 446, 571, "PAUSAR", [this] { pausar(); });
  vista_.b_pausa->mostrar(false);
  v_.teclas([this](Tecla t) { tecla(t); });
  pinta_carpeta();
  estado_botones();
}

std::vector<Boton*> Lanzador::botones() {
  return {vista_.b_jugar.get(), vista_.b_carpeta.get(), vista_.b_reparar.get(), vista_.b_pausa.get()};
}

const Boton* Lanzador::foco() const {
  if (foco_ < 0) return nullptr;
  return const_cast<Lanzador*>(this)->botones()[static_cast<std::size_t>(foco_)];
}

void Lanzador::pinta_foco() {
  comprueba_hilo_gui();
  std::vector<Boton*> b = botones();
  if (foco_ >= 0 && !alcanzable(*b[static_cast<std::size_t>(foco_)])) foco_ = -1;
  if (foco_ < 0) {
    v_.muestra(vista_.anillo, false);
    return;
  }
  const Boton& f = *b[static_cast<std::size_t>(foco_)];
  v_.mueve(vista_.anillo, f.x1() - 4, f.y1() - 4, f.x2() + 4, f.y2() + 4);
  v_.muestra(vista_.anillo, true);
}

void Lanzador::tecla(Tecla t) {
  comprueba_hilo_gui();
  std::vector<Boton*> b = botones();
  const int n = static_cast<int>(b.size());
  pinta_foco();  // a focus no longer reachable is dropped first
  switch (t) {
    case Tecla::tab:
    case Tecla::tab_atras: {
      const int paso = t == Tecla::tab ? 1 : n - 1;
      int i = foco_ >= 0 ? foco_ : (t == Tecla::tab ? n - 1 : 0);
      for (int k = 0; k < n; ++k) {
        i = (i + paso) % n;
        if (alcanzable(*b[static_cast<std::size_t>(i)])) {
          foco_ = i;
          break;
        }
      }
      pinta_foco();
      return;
    }
    case Tecla::intro:
    case Tecla::espacio:
      if (foco_ >= 0) {
        b[static_cast<std::size_t>(foco_)]->pulsa();
      } else if (t == Tecla::intro) {
        vista_.b_jugar->pulsa();
      }
      return;
  }
}

std::string Lanzador::ajusta(const std::string& fijo, const std::string& t, const Letra& l, double ancho) {
  return fijo + ajusta_linea(t, [&](const std::string& c) { return v_.ancho_texto(fijo + c, l) <= ancho; });
}

void Lanzador::estado(const std::string& t, std::string_view color) {
  comprueba_hilo_gui();
  v_.cambia_texto(vista_.t_estado, ajusta("", t, letra(14, true), kAnchoEstado));
  v_.cambia_relleno(vista_.t_estado, std::string(color.empty() ? TEXTO : color));
}

void Lanzador::estado_error(const std::string& t) {
  comprueba_hilo_gui();
  v_.cambia_texto(vista_.t_estado, ajusta("Error: ", t, letra(14, true), kAnchoEstado));
  v_.cambia_relleno(vista_.t_estado, std::string(ROJO));
}

void Lanzador::detalle(const std::string& t) {
  comprueba_hilo_gui();
  v_.cambia_texto(vista_.t_detalle, ajusta("", t, letra(10), kAnchoEstado));
}

void Lanzador::progreso(double f) {
  comprueba_hilo_gui();
  if (!(f >= 0.0)) f = 0.0;  // NaN too
  if (f > 1.0) f = 1.0;
  double x = 36 + (700 - 36) * f;
  v_.mueve(vista_.barra_r, 36, 482, x, 500);
  v_.mueve(vista_.barra_b, 36, 482, x, 491);
}

void Lanzador::pinta_carpeta() {
  comprueba_hilo_gui();
  std::optional<fs::path> r = raiz();
  const std::string fijo = "Carpeta del juego: ";
  const Letra l = letra(9);
  // A deep folder keeps its start and its end: the middle gives way.
  const std::string carpeta =
      r ? acorta_ruta(utf8_de_ruta(*r),
                      [&](const std::string& c) { return v_.ancho_texto(fijo + c, l) <= kAnchoCarpeta; })
        : std::string("sin elegir");
  v_.cambia_texto(vista_.t_carpeta, fijo + carpeta);
}

void Lanzador::estado_botones() {
  comprueba_hilo_gui();
  bool libre = flujo_.libre();
  bool inst = instalado_localmente();
  vista_.b_carpeta->activar(libre);
  vista_.b_reparar->activar(libre && manifest_ != nullptr && raiz().has_value());
  vista_.b_jugar->activar(libre && (manifest_ != nullptr || inst));
  vista_.b_pausa->mostrar(flujo_.con_trabajo() && motor_ != nullptr);
  if (faltan_ && !faltan_->empty()) {
    vista_.b_jugar->pon_texto(inst ? "ACTUALIZAR" : "INSTALAR");
  } else {
    vista_.b_jugar->pon_texto("JUGAR");
  }
  pinta_foco();
}

bool Lanzador::instalado_localmente() const {
  std::optional<fs::path> r = raiz();
  if (!r) return false;
  fs::path retail = *r / "_retail_";
  return es_fichero(retail / "Wow.exe") && es_fichero(retail / ruta_de_utf8(BURRALIS_EXE));
}

}  // namespace tvh
