// The player's commands: the install flow and the game start.
#include <algorithm>
#include <cctype>
#include <functional>
#include <numeric>

#include "comun/ajustes.h"
#include "comun/carpeta_juego.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "game/consentimiento.h"
#include "game/juego.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "ui/sesion.h"

namespace tvh {

namespace {

// Runs its action when the scope ends, unless dropped.
struct AlSalir {
  std::function<void()> f;
  ~AlSalir() {
    if (f) f();
  }
};

std::string mayusculas(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A check or download that cannot start ends as one that failed.
Evento como_error(std::string texto) { return ev::Error{std::move(texto)}; }

}  // namespace

void Sesion::tras_manifest() {
  comprueba_hilo();
  if (!raiz()) {
    std::vector<std::uint32_t> todas(manifest_->entradas().size());
    std::iota(todas.begin(), todas.end(), 0u);
    flujo_.pon_faltan(std::move(todas));
    const std::int64_t total = manifest_->total();
    // A folder given on the command line that could not be used: said again here,
    // where the flow waits for the player's choice.
    if (flujo_.rechazo_dir().vacio()) {
      estado("Elige carpeta e instala el juego");
      std::string build = manifest_->documento().contains("build") ? manifest_->texto("build") : "?";
      detalle("Descarga completa: " + bonito(static_cast<double>(total)) + " · build " + build);
    } else {
      muestra_rechazo(flujo_.rechazo_dir());
    }
    if (flujo_.politica().sigue_sola()) despues_si_sigue(300, "elegir carpeta", [this] { principal(); });
    return;
  }
  comprobar(args_.tiene("reparar"));
}

void Sesion::comprobar(bool completo) {
  comprueba_hilo();
  std::optional<fs::path> r = raiz();
  if (!manifest_ || !r) return;
  // A repair rewrites what it finds damaged: not under the running game.
  if (completo && !juego_cerrado("REPARAR")) return;
  if (!flujo_.empieza(Hecho::pide_comprobacion)) {
    log("comprobar: no se empieza, el lanzador está en " + std::string(nombre_fase(flujo_.fase())));
    return;
  }
  if (!nuevo_motor(*r)) return;
  estado(completo ? "Verificando todos los archivos..." : "Comprobando el juego...");
  en_hilo([this, m = motor_, ev = eventos_, completo] {
    // An overnight check must not stop when the computer goes to sleep.
    ManteniendoDespierto despierto(ent_);
    try {
      std::vector<std::uint32_t> faltan = m->comprobar(completo);
      ev->pon(ev::Comprobado{std::move(faltan), completo, m->a_traer()});
    } catch (const Pausado&) {
      ev->pon(ev::Pausado{});
    } catch (const std::exception& e) {
      ev->pon(ev::Error{texto_fallo(e)});
    }
  }, como_error);
}

bool Sesion::nuevo_motor(const fs::path& r) {
  try {
    motor_ = std::make_shared<Motor>(manifest_, manifest_url_, r, *eventos_, [this](const std::string& t) { log(t); },
                                    servicios_motor());
    return true;
  } catch (const std::exception& e) {
    // A manifest the engine cannot use ends the job like any failure inside it.
    motor_.reset();
    eventos_->pon(ev::Error{texto_fallo(e)});
    return false;
  }
}

void Sesion::principal() {
  comprueba_hilo();
  Cambio cambio(*this);
  if (!flujo_.libre()) return;
  if (!manifest_ && instalado_localmente()) {
    jugar();
    return;
  }
  if (!raiz()) {
    if (usa_carpeta(true)) {
      comprobar(false);
    } else if (flujo_.politica().desatendida()) {
      // Nothing else would end the run.
      log("--auto: no se eligió carpeta de instalación");
      termina_si(Final::sin_carpeta);
    }
    return;
  }
  if (flujo_.fase() == Fase::en_pausa && sucede(Hecho::reanuda)) {
    flujo_.pon_descarga_tras_comprobar(true);
    comprobar(false);
    return;
  }
  if (flujo_.falta_algo()) {
    descargar(*flujo_.faltan());
    return;
  }
  jugar();
}

bool Sesion::usa_carpeta(bool primera) {
  comprueba_hilo();
  Cambio cambio(*this);
  if (!flujo_.libre()) return false;
  fs::path elegida;
  // The command line's folder stands in for the dialog, unless it was refused at
  // start: then the player picks another (an unattended run asks nobody).
  if (args_.tiene("dir") && (flujo_.rechazo_dir().vacio() || !flujo_.politica().pregunta())) {
    elegida = carpeta_absoluta(args_.texto("dir"));
  } else {
    fs::path inicio = raiz() ? *raiz() : unidad_con_mas_sitio(
                                                 [this](const fs::path& u) -> std::optional<std::int64_t> {
                                                   // Only where drive letters exist: elsewhere "C:\\" names
                                                   // no root.
                                                   if (!u.is_absolute()) return std::nullopt;
                                                   return ent_.espacio_libre(u);
                                                 },
                                                 ent_.carpeta_personal());
    std::error_code ec;
    if (!fs::exists(inicio, ec)) inicio = inicio.parent_path();
    std::string p = preguntas_.elige_carpeta("Carpeta donde instalar TORVENHOLD (o donde ya esta)", utf8_de_ruta(inicio));
    if (p.empty()) return false;
    fs::path ruta = carpeta_absoluta(p);
    std::error_code e1, e2, e3;
    bool con_retail = fs::exists(ruta / "_retail_", e1);
    bool con_nombre = mayusculas(utf8_de_ruta(ruta.filename())) == APP_NOMBRE;
    bool con_algo = fs::exists(ruta, e2) && fs::is_directory(ruta, e3) && !fs::is_empty(ruta, e3);
    // Any other non-empty folder receives its own sub-folder, so that an install
    // never mixes with the player's files.
    if (!con_retail && !con_nombre && con_algo) ruta /= std::string(APP_NOMBRE);
    elegida = ruta;
  }
  if (rechaza_carpeta(elegida)) return false;
  const std::string texto = utf8_de_ruta(elegida);
  cfg_.pon_carpeta(elegida);
  flujo_.pon_rechazo_dir({});
  log("carpeta: " + texto);
  if (!primera && manifest_) comprobar(false);
  return true;
}

std::optional<Flujo::RechazoDir> Sesion::rechaza_carpeta(const fs::path& carpeta) {
  comprueba_hilo();
  const std::string texto = utf8_de_ruta(carpeta);
  std::optional<std::string> fallo = carpeta_demasiado_larga(carpeta);
  if (!fallo) fallo = ent_.prueba_escritura(carpeta);
  if (fallo) {
    log("carpeta rechazada: " + texto + ": " + *fallo);
    // The folder has a line of its own: the status line keeps the cause whole.
    Flujo::RechazoDir r{"No se puede usar esa carpeta", sin_ruta(*fallo), texto};
    muestra_rechazo(r);
    return r;
  }
  const AvisoCarpeta aviso = aviso_carpeta(carpeta, ent_.entorno_propio());
  if (aviso != AvisoCarpeta::ninguno) {
    const std::string pregunta = pregunta_aviso(aviso, texto);
    if (!flujo_.politica().pregunta()) {
      log("carpeta: aviso: " + pregunta.substr(0, pregunta.find('\n')));
    } else if (!preguntas_.pregunta("Carpeta del juego", pregunta)) {
      log("carpeta: el jugador no quiso " + texto);
      Flujo::RechazoDir r{"No se usa esa carpeta", motivo_aviso(aviso), texto};
      muestra_rechazo(r);
      return r;
    }
  }
  return std::nullopt;
}

void Sesion::muestra_rechazo(const Flujo::RechazoDir& r) {
  pantalla_.estado = Pantalla::Linea{r.que + ": ", r.causa, std::string(ROJO)};
  detalle("Carpeta rechazada: '" + r.carpeta + "' · elige otra con el botón CARPETA");
}

bool Sesion::juego_cerrado(const std::string& boton) {
  comprueba_hilo();
  std::optional<Parada> p = juego_abierto([this] { return ent_.wow_abierto(); });
  if (!p) return true;
  estado(p->a_la_vista, ORO_CLARO);
  detalle("Cuando lo cierres, pulsa " + boton + " otra vez");
  log(p->motivo);
  termina_si(Final::error);
  return false;
}

void Sesion::reparar() {
  comprueba_hilo();
  Cambio cambio(*this);
  if (puede(Orden::reparar)) comprobar(true);
}

void Sesion::pausar() {
  comprueba_hilo();
  Cambio cambio(*this);
  if (!puede(Orden::pausar)) return;
  motor_->pausa();
  estado("Pausando...");
}

void Sesion::pon_limite(std::int64_t kib) {
  comprueba_hilo();
  Cambio cambio(*this);
  limite_->pon_kib(kib);
  pantalla_.limite_kib = limite_->kib();
  cfg_.pon_limite_descarga_kib(pantalla_.limite_kib);
  log("límite de descarga: " +
      (pantalla_.limite_kib > 0 ? std::to_string(pantalla_.limite_kib) + " KiB/s" : std::string("ninguno")));
}

void Sesion::descargar(const std::vector<std::uint32_t>& entradas) {
  comprueba_hilo();
  std::optional<fs::path> r = raiz();
  if (!r || !manifest_) return;
  if (!flujo_.libre()) {
    log("descarga: no se empieza, el lanzador está en " + std::string(nombre_fase(flujo_.fase())));
    return;
  }
  if (!juego_cerrado(texto_principal())) return;
  std::int64_t necesita = 0;
  std::optional<std::int64_t> libre;
  try {
    crea_carpetas(*r);
    necesita = suma_tamanos(*manifest_, entradas);
    libre = ent_.espacio_libre(*r);
    if (!libre) throw Error("no se pudo leer el espacio libre de " + utf8_de_ruta(*r));
  } catch (const std::exception& e) {
    // Nothing starts; the player must see why.
    const std::string texto = texto_fallo(e);
    log("descarga: " + texto);
    estado_error(texto);
    termina_si(Final::error);
    llama_al_jugador(true);
    return;
  }
  // Taken before the question: the dialog's own loop runs timers and clicks, and
  // nothing else may start meanwhile.
  flujo_.empieza(Hecho::pide_descarga);
  AlSalir devuelve{[this] { sucede(Hecho::desiste); }};
  if (*libre < necesita + 2000000000 && flujo_.politica().pregunta()) {
    std::string pregunta = "Hacen falta " + bonito(static_cast<double>(necesita)) + " y en el disco quedan " +
                           bonito(static_cast<double>(*libre)) + ".\n\n¿Seguir de todos modos?";
    if (!preguntas_.pregunta("Poco espacio", pregunta)) return;
  }
  devuelve.f = nullptr;
  if (!nuevo_motor(*r)) return;
  estado("Descargando " + std::to_string(entradas.size()) + " archivo(s)...");
  log("descarga: " + std::to_string(entradas.size()) + " ficheros, " + std::to_string(necesita) + " bytes");
  std::string version = manifest_->texto("version");
  en_hilo([this, m = motor_, ev = eventos_, entradas, version] {
    // An overnight install must not stop when the computer goes to sleep.
    ManteniendoDespierto despierto(ent_);
    try {
      m->descargar(entradas);
      m->escribe_propio("version.txt", version);
      ev->pon(ev::Descargado{});
    } catch (const Pausado&) {
      ev->pon(ev::Pausado{});
    } catch (const std::exception& e) {
      ev->pon(ev::Error{texto_fallo(e)});
    }
  }, como_error);
}


void Sesion::jugar() {
  comprueba_hilo();
  Cambio cambio(*this);
  // Every stop before the watch says why in the log, and ends an unattended run:
  // nothing else would.
  auto no_arranca = [this](const Parada& p) {
    estado(p.a_la_vista, ROJO);
    log("jugar: " + p.motivo);
    termina_si(Final::sin_juego);
  };
  if (!flujo_.libre()) {
    log("jugar: no se empieza, el lanzador está en " + std::string(nombre_fase(flujo_.fase())));
    return;
  }
  const std::optional<fs::path> r = raiz();
  if (std::optional<Parada> p = falta_juego(r)) {
    no_arranca(*p);
    return;
  }
  // Taken before the terms' question, as a download's.
  flujo_.empieza(Hecho::pide_juego);
  AlSalir devuelve{[this] { sucede(Hecho::desiste); }};
  if (!acepta_burralis()) {
    // A player who says no is not asked why; a run without a player cannot be asked.
    if (flujo_.politica().desatendida()) {
      no_arranca({"Falta aceptar las condiciones de Burralis: pulsa JUGAR",
                  "las condiciones de Burralis no están aceptadas; hay que aceptarlas una vez desde la ventana "
                  "(sin --auto)"});
    }
    return;
  }
  Json extra;
  if (manifest_) extra = manifest_->documento().value("config_wtf", Json());
  const fs::path salida_conector = carpeta_ / "conector.log";
  auto arrancado = arranca_juego(*r, server_host(), extra, salida_conector, ent_,
                                 [this](const std::string& t) { log(t); });
  if (const Parada* p = std::get_if<Parada>(&arrancado)) {
    no_arranca(*p);
    return;
  }
  devuelve.f = nullptr;
  estado("Abriendo World of Warcraft...", ORO_CLARO);
  // What an earlier attempt or job said is no longer true while the game opens.
  detalle("");
  en_hilo([this, proceso = std::get<std::shared_ptr<Proceso>>(arrancado),
           ruta_con = salida_conector, ev = eventos_] {
    vigila(*proceso, ruta_con, *ev, ent_.reloj(), [this] { return ent_.wow_abierto(); });
  }, [](std::string texto) -> Evento { return ev::WowFallo{std::move(texto)}; });
}

bool Sesion::acepta_burralis() {
  comprueba_hilo();
  Cambio cambio(*this);
  std::function<bool(const std::string&)> pregunta;
  // Nobody is there to answer: the terms are accepted once with the window.
  if (flujo_.politica().pregunta()) {
    pregunta = [this](const std::string& aviso) { return preguntas_.pregunta("Burralis", aviso); };
  }
  const Consentimiento c = consiente_burralis(cfg_.burralis_aceptado(), ent_.registro(), pregunta);
  if (c.recien_aceptado) cfg_.pon_burralis_aceptado(true);
  if (!c.fallo_registro.empty()) log("registro Burralis: " + c.fallo_registro);
  return c.aceptado;
}

}  // namespace tvh
