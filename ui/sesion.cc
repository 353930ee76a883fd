// The session's construction, settings, log, jobs and what it shows.
#include "ui/sesion.h"

#include <cassert>

#include "comun/ajustes.h"
#include "comun/carpeta_juego.h"
#include "comun/texto_fallo.h"
#include "platform/ficheros.h"
#include "platform/http.h"
#include "upkeep/autoactualiza.h"

namespace tvh {

namespace {

// The argument list as the banner shows it: ['--dir', 'C:\\x'], an address without
// the user and password it may carry.
std::string lista_banner(const std::vector<std::string>& todos) {
  std::vector<std::string> a;
  for (const std::string& x : todos) a.push_back(url_sin_credenciales(x));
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

FuncionLog log_de(const OpcionesSesion& o, const fs::path& carpeta) {
  if (o.log) return o.log;
  return [ruta = carpeta / "launcher.log"](const std::string& t) { escribe_log(ruta, t); };
}

}  // namespace

void Sesion::sale() {
  if (dentro_ == 1 && flujo_.manifest_pendiente() && flujo_.libre()) {
    try {
      carga_manifest();
    } catch (const std::exception& e) {
      log("manifest: " + texto_fallo(e));
    }
  }
  if (--dentro_ == 0) publica();
}

Sesion::Sesion(Argumentos a, Entorno& entorno, Preguntas& preguntas, Temporizador& temporizador,
               std::function<void(const Pantalla&)> observador, OpcionesSesion opciones)
    : args_(std::move(a)), opciones_(std::move(opciones)), ent_(entorno), preguntas_(preguntas),
      temporizador_(temporizador), observador_(std::move(observador)),
      carpeta_(opciones_.carpeta ? *opciones_.carpeta : ent_.carpeta_config()), log_(log_de(opciones_, carpeta_)),
      cfg_(carpeta_ / "launcher_config.json", log_),
      eventos_(std::make_shared<ColaEventos>()),
      flujo_(args_.tiene("auto") ? Politica::desatendida(args_.tiene("jugar")) : Politica::con_jugador(),
             Fase::listo, [e = &ent_] { return e->azar(); }),
      hilo_(std::this_thread::get_id()) {
  Cambio cambio(*this);
  eventos_->al_poner([t = &temporizador_] { t->avisa(); });
  limite_->pon_kib(opciones_.limite_kib ? *opciones_.limite_kib : cfg_.limite_descarga_kib());
  pantalla_.limite_kib = limite_->kib();
  // A folder given on the command line is looked at before it is kept, where the
  // session can show why not or ask.
  std::optional<fs::path> dir;
  if (args_.tiene("dir")) {
    dir = carpeta_absoluta(args_.texto("dir"));
    if (std::optional<fs::path> r = raiz(); r && utf8_de_ruta(*r) == utf8_de_ruta(*dir)) dir.reset();
  }
  std::optional<fs::path> exe = ent_.exe_propio();
  log("=== " + opciones_.programa + " " + std::string(APP_VERSION) +
      " | exe=" + (exe ? utf8_de_ruta(*exe) : std::string("None")) + " | args=" + lista_banner(ent_.argumentos()));
  if (dir) {
    if (std::optional<Flujo::RechazoDir> rechazo = rechaza_carpeta(*dir)) {
      flujo_.pon_rechazo_dir(*rechazo);
      // Nothing else would end an unattended run: it was given a folder it cannot use.
      termina_si(Final::error);
    } else {
      cfg_.pon_carpeta(*dir);
      log("carpeta: " + utf8_de_ruta(*dir));
    }
  }
  if (exe && opciones_.autoactualiza) limpia_old(*exe, [this](const std::string& t) { log(t); });
  despues(200, [this] { carga_manifest(); });
  if (opciones_.sondea) despues(400, [this] { sondea_servidor(); });
  // An unattended run (a test, a scheduled repair) leaves the player's desktop alone.
  if (flujo_.politica().toca_escritorio()) en_hilo([this] { crea_accesos(); }, nullptr);
}

Sesion::~Sesion() {
  // A job still posting wakes nobody: the loop may be going too.
  eventos_->al_poner(nullptr);
  trabajos_.espera_todos();
}

void Sesion::log(const std::string& t) const {
  if (log_) log_(t);
}

void Sesion::comprueba_hilo() const { assert(std::this_thread::get_id() == hilo_); }

std::uint64_t Sesion::en_hilo(std::function<void()> f, EventoFallo evento_fallo) {
  comprueba_hilo();
  return trabajos_.lanza(std::move(f), [&](const std::string& texto) {
    log(texto);
    if (evento_fallo) eventos_->pon(evento_fallo(texto));
  });
}

bool Sesion::sucede(Hecho e) {
  comprueba_hilo();
  const Fase antes = flujo_.fase();
  if (flujo_.sucede(e)) return true;
  log("flujo: " + std::string(nombre_entrada(e)) + " no cabe en " + std::string(nombre_fase(antes)));
  return false;
}

bool Sesion::termina_si(Final f) {
  comprueba_hilo();
  std::optional<int> codigo = flujo_.politica().salida(f);
  if (codigo) fin(*codigo);
  return codigo.has_value();
}

void Sesion::fin(int codigo, bool en_el_acto) {
  comprueba_hilo();
  if (!en_el_acto) log("--auto: fin con codigo " + std::to_string(codigo));
  // The first end stands: what follows it in the same turn is only its echo.
  if (!pantalla_.fin) pantalla_.fin = Pantalla::Fin{codigo, en_el_acto};
}

void Sesion::despues(int ms, std::function<void()> f) {
  temporizador_.despues(ms, [this, f = std::move(f)] {
    Cambio cambio(*this);
    f();
  });
}

void Sesion::despues_si_sigue(int ms, const std::string& que, std::function<void()> f) {
  comprueba_hilo();
  despues(ms, [this, que, f = std::move(f), turno = flujo_.turno()] {
    if (flujo_.turno() != turno) {
      log(que + ": no se hace, el lanzador pasó a " + std::string(nombre_fase(flujo_.fase())));
      return;
    }
    f();
  });
}

void Sesion::suelta_motor() {
  if (!motor_) return;
  // The job's own thread may hold it still: whichever lets go last frees it, and
  // neither is this one (unless no thread is to be had: then here, said nowhere).
  trabajos_.lanza([m = std::move(motor_)]() mutable { m.reset(); }, {});
  motor_.reset();
}

// --- What it shows ---

void Sesion::publica() {
  // What the buttons and the folder line show follows the state, whatever moved it.
  pinta_carpeta();
  estado_botones();
  estado_tarea();
  if (publicada_ && *publicada_ == pantalla_) return;
  publicada_ = pantalla_;
  if (observador_) observador_(pantalla_);
}

void Sesion::estado(const std::string& t, std::string_view color) {
  pantalla_.estado = Pantalla::Linea{"", t, std::string(color.empty() ? TEXTO : color)};
}

void Sesion::estado_error(const std::string& t) { pantalla_.estado = Pantalla::Linea{"Error: ", t, std::string(ROJO)}; }

void Sesion::progreso(double f) {
  if (!(f >= 0.0)) f = 0.0;  // NaN too
  if (f > 1.0) f = 1.0;
  pantalla_.progreso = f;
}

void Sesion::pinta_carpeta() {
  std::optional<fs::path> r = raiz();
  pantalla_.carpeta = r ? std::optional<std::string>(utf8_de_ruta(*r)) : std::nullopt;
}

bool Sesion::puede(Orden o) const {
  const bool libre = flujo_.libre();
  switch (o) {
    case Orden::principal: return libre && (manifest_ != nullptr || instalado_localmente());
    case Orden::carpeta: return libre;
    case Orden::reparar: return libre && manifest_ != nullptr && raiz().has_value();
    case Orden::pausar: return flujo_.con_trabajo() && motor_ != nullptr;
    case Orden::jugar: return libre;
  }
  return false;
}

void Sesion::estado_botones() {
  comprueba_hilo();
  pantalla_.carpeta_b.activo = puede(Orden::carpeta);
  pantalla_.reparar.activo = puede(Orden::reparar);
  pantalla_.principal.activo = puede(Orden::principal);
  pantalla_.pausa.visible = puede(Orden::pausar);
  pantalla_.principal.texto = texto_principal();
}

std::string Sesion::texto_principal() const {
  if (flujo_.en_pausa_por_el_jugador()) return "CONTINUAR";
  if (flujo_.falta_algo()) return instalado_localmente() ? "ACTUALIZAR" : "INSTALAR";
  return "JUGAR";
}

void Sesion::estado_tarea() {
  using Tarea = Pantalla::Tarea;
  if (flujo_.con_trabajo()) {
    pantalla_.tarea = Tarea::en_curso;
    trabajos_fallidos_ = false;
    if (!trabajos_desde_) trabajos_desde_ = ent_.reloj().ahora();
  } else if (flujo_.en_pausa_por_el_jugador()) {
    pantalla_.tarea = Tarea::en_pausa;
  } else if (trabajos_fallidos_) {
    pantalla_.tarea = Tarea::fallida;
  } else {
    pantalla_.tarea = Tarea::ninguna;
  }
}

void Sesion::llama_al_jugador(bool fallo) {
  trabajos_fallidos_ = fallo;
  const std::optional<double> desde = trabajos_desde_;
  trabajos_desde_.reset();
  // A run that ends with the window is not waited for by anyone.
  if (desde && !pantalla_.fin && ent_.reloj().ahora() - *desde >= kTrabajoLargo) ++pantalla_.atenciones;
}

// --- Settings and the install folder ---

std::string Sesion::server_host() const {
  if (args_.tiene("server")) return args_.texto("server");
  if (std::string h = cfg_.servidor(); !h.empty()) return h;
  if (manifest_) {
    auto it = manifest_->documento().find("server_host");
    if (it != manifest_->documento().end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(SERVER_HOST);
}

bool Sesion::instalado_localmente() const {
  std::optional<fs::path> r = raiz();
  if (!r) return false;
  fs::path retail = *r / "_retail_";
  return es_fichero(retail / "Wow.exe") && es_fichero(retail / ruta_de_utf8(BURRALIS_EXE));
}

double Sesion::espera_ocupado_maxima() const {
  return opciones_.espera_ocupado ? *opciones_.espera_ocupado : cfg_.segundos_servidor_ocupado();
}

ServiciosMotor Sesion::servicios_motor() const {
  ServiciosMotor s{&ent_.http(), &ent_.reloj()};
  s.hilos_verificacion = opciones_.hilos ? *opciones_.hilos : cfg_.hilos_verificacion();
  if (flujo_.politica().desatendida()) s.espera_ocupado_max = espera_ocupado_maxima();
  s.azar = [e = &ent_] { return e->azar(); };
  s.limite = limite_;
  return s;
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

}  // namespace tvh
