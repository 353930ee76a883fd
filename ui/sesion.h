// One install session: the flow, the manifest, the engine, the install sequence,
// the jobs and the policy, without a window. The launcher's window and tvh-instala
// drive the same session: commands in, and out, after every change, one value
// describing the screen (`Pantalla`) handed to an observer. What it asks someone
// goes through `Preguntas`; its timers, and the wake that brings the workers'
// events in, through `Temporizador`.
//
// Threads: every method runs on the thread of the loop behind `Temporizador` (the
// GUI thread) unless its comment says otherwise; only that thread writes the
// session's state. Background jobs (manifest retrieval, server probe, self-update,
// checks, downloads, the game watch, the shortcut thread) report only by posting
// on `eventos()`, whose every post wakes the loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comun/argumentos.h"
#include "comun/configuracion.h"
#include "comun/entorno.h"
#include "comun/eventos.h"
#include "engine/limite.h"
#include "engine/motor.h"
#include "ui/flujo.h"
#include "ui/pantalla.h"
#include "ui/trabajos.h"

namespace tvh {

namespace fs = std::filesystem;

// The questions a session puts to someone. An unattended session asks none but
// the folder, and only when none is known.
class Preguntas {
 public:
  virtual ~Preguntas() = default;
  // Yes or no; no is the safe answer.
  virtual bool pregunta(const std::string& titulo, const std::string& mensaje) = 0;
  // A folder, "" when none was chosen. One that does not exist yet may be named.
  virtual std::string elige_carpeta(const std::string& titulo, const std::string& inicial) = 0;
};

// The loop a session runs on.
class Temporizador {
 public:
  virtual ~Temporizador() = default;
  // Runs `f` once on the loop's thread after `ms` milliseconds.
  virtual void despues(int ms, std::function<void()> f) = 0;
  // Any thread: the loop soon calls the session's `bombea` on its own thread
  // (once for several calls made before it did).
  virtual void avisa() = 0;
};

// The player's commands, as `puede` answers for them.
enum class Orden { principal, carpeta, reparar, pausar, jugar };

struct OpcionesSesion {
  // Public keys (PEM) one of which must have signed the manifest; none takes
  // manifests unsigned.
  std::vector<std::string> claves;
  // How the log names the program on its first line.
  std::string programa = std::string(APP_NOMBRE) + " Launcher";
  // Where the log lines go; none: launcher.log in the settings folder.
  FuncionLog log;
  // Where the session keeps its state (launcher_config.json, the manifest's last
  // copy, the connector's output); none: the settings folder.
  std::optional<fs::path> carpeta;
  // Sees every event before the session handles it (tvh-instala prints progress).
  std::function<void(const Evento&)> testigo;
  // The launcher itself runs this session: it may replace itself with a new
  // build, and its own leftovers are cleared at start.
  bool autoactualiza = true;
  // The server's status line is kept up to date (a probe every 30 s).
  bool sondea = true;
  // Beat the settings: files hashed at once by a check, and the seconds an
  // unattended run waits for a busy server.
  std::optional<int> hilos;
  std::optional<double> espera_ocupado;
  // Beats the setting `limite_descarga_kib`: the download speed limit in KiB/s.
  std::optional<std::int64_t> limite_kib;
};

class Sesion {
 public:
  // Reads the settings, looks at the command line's folder (`--dir`) and arms the
  // start: the manifest, the server probe, the shortcuts. `observador` receives
  // the screen after every change, the first time before this returns.
  Sesion(Argumentos args, Entorno& entorno, Preguntas& preguntas, Temporizador& temporizador,
         std::function<void(const Pantalla&)> observador, OpcionesSesion opciones = {});
  // Waits for the background jobs; the workers' events no longer wake the loop.
  ~Sesion();
  Sesion(const Sesion&) = delete;
  Sesion& operator=(const Sesion&) = delete;

  // --- Commands ---
  // The main button: chooses a folder, resumes, downloads what is missing, plays.
  void principal();
  // The folder button: asks for a folder and checks it. `primera`: the first
  // choice, which the caller follows with its own check. True when one was kept.
  bool usa_carpeta(bool primera = false);
  void reparar();
  void pausar();
  void jugar();
  // The download speed limit, KiB/s (0: none): at once, in a download that runs
  // too, and kept in the settings (`limite_descarga_kib`) for the next runs.
  void pon_limite(std::int64_t kib);
  // Whether `o` does something now (the buttons' enabled state).
  bool puede(Orden o) const;
  // One event of a worker.
  void atiende(const Evento& e);
  // Every event queued now (the loop's answer to `avisa`).
  void bombea();
  // Whether the connector's terms stand accepted, asking the player once.
  bool acepta_burralis();
  // Any thread.
  void log(const std::string& t) const;

  // --- What it shows and holds ---
  const Pantalla& pantalla() const { return pantalla_; }
  const Flujo& flujo() const { return flujo_; }
  bool ocupado() const { return !flujo_.libre(); }
  // Whether a background job's thread is still at work.
  bool trabajando() const { return trabajos_.en_marcha(); }
  const std::shared_ptr<const Manifest>& manifest() const { return manifest_; }
  bool con_motor() const { return motor_ != nullptr; }
  // Any thread.
  std::optional<fs::path> raiz() const { return cfg_.carpeta(); }
  std::string server_host() const;
  bool instalado_localmente() const;
  // What every Motor is given: the services, the hashing threads the settings
  // ask for, unattended the bound on waiting for a busy server, and the speed
  // limit (set at start from `--limite-kib` or `limite_descarga_kib`, and by
  // `pon_limite`). Any thread.
  ServiciosMotor servicios_motor() const;
  // The download speed limit every download shares: changing it (any thread)
  // takes effect at once, in a download that runs too.
  LimiteDescarga& limite_descarga() { return *limite_; }
  // Where workers post; any thread.
  ColaEventos& eventos() { return *eventos_; }
  Configuracion& ajustes() { return cfg_; }

 private:
  // --- The install flow ---
  void carga_manifest();
  void tras_manifest();
  void comprobar(bool completo);
  void descargar(const std::vector<std::uint32_t>& entradas);
  void fin(int codigo, bool en_el_acto = false);
  void atiende_uno(const Evento& e);
  // The handlers, one per kind of event.
  void al(const ev::Manifest& e);
  void al(const ev::ManifestError& e);
  void al(const ev::BajaLanzador& e);
  void al(const ev::Reemplazarse& e);
  void al(const ev::AutoupdateFallo& e);
  void al(const ev::Relanzado& e);
  void al(const ev::RelanzoFin& e);
  void al(const ev::RelanzoFallido& e);
  void al(const ev::Servidor& e);
  void al(const ev::Verifica& e);
  void al(const ev::Fichero& e);
  void al(const ev::Comprobado& e);
  void al(const ev::Descarga& e);
  void al(const ev::ServidorOcupado& e);
  void al(const ev::Apartado& e);
  void al(const ev::Descargado& e);
  void al(const ev::ErrorLectura& e);
  void al(const ev::Pausado& e);
  void al(const ev::Error& e);
  void al(const ev::WowOk& e);
  void al(const ev::OtroArranque& e);
  void al(const ev::WowFallo& e);
  // Joins the manifest's fetch, whose answer has come.
  void espera_manifest();

  // --- The screen ---
  void estado(const std::string& t, std::string_view color = "");
  // "Error: " and the failure's text, in red.
  void estado_error(const std::string& t);
  void detalle(const std::string& t) { pantalla_.detalle = t; }
  void progreso(double f);
  void pinta_carpeta();
  void estado_botones();
  // What the taskbar shows follows the flow; the run of checks and downloads is
  // timed from its first job.
  void estado_tarea();
  // A run of checks and downloads came to something the player must see (`fallo`:
  // it stopped on a failure, which the taskbar shows until the next job): when it
  // lasted long (kTrabajoLargo), the player may well have turned to another window.
  void llama_al_jugador(bool fallo = false);
  // Hands the screen to the observer when it changed. Every way in (a command,
  // an event, a timer) ends through here, once, at its outermost call.
  class Cambio {
   public:
    explicit Cambio(Sesion& s) : s_(s) { ++s_.dentro_; }
    ~Cambio() { s_.sale(); }
    Cambio(const Cambio&) = delete;
    Cambio& operator=(const Cambio&) = delete;

   private:
    Sesion& s_;
  };
  // The end of a way in: the outermost one starts a fetch of the manifest that
  // fell due while a job ran, and publishes.
  void sale();
  void publica();

  // Creates the engine of a new job in `motor_`; on failure posts `error`.
  bool nuevo_motor(const fs::path& raiz);
  // Lets go of the engine of a job that ended, on a thread of its own: freeing a
  // whole client's records and handing the pages back to the system would hold
  // the window's thread for tens of milliseconds at a million entries.
  void suelta_motor();
  // Starts a background job. When the system gives no thread the job cannot run:
  // that is logged and, unless `evento_fallo` is null, the event it makes of the
  // text is posted, so that the flow waiting for the job ends as if the job had
  // failed; the answer is false.
  // The answer names the job (`Trabajos::espera`), 0 when it could not start.
  using EventoFallo = Evento (*)(std::string texto);
  std::uint64_t en_hilo(std::function<void()> f, EventoFallo evento_fallo);
  // Moves the flow by an event of a job; false, logged, when the table refuses it
  // (a stale event): its handler then does nothing.
  bool sucede(Hecho e);
  // Ends the run with the policy's status for `f`, when it has one: true then.
  bool termina_si(Final f);
  // Runs `f` after `ms` unless the flow has moved meanwhile (a job started or
  // ended): a step armed for one moment of the flow never runs in another.
  void despues_si_sigue(int ms, const std::string& que, std::function<void()> f);
  // Runs `f` after `ms` as a way in (published at its end).
  void despues(int ms, std::function<void()> f);
  void comprueba_hilo() const;

  // Why the folder chosen (made absolute) may not be kept, shown and logged; none
  // when it may. Refused when the game could not start from it or nothing can be
  // written there; asked about (logged, unattended) when Windows or a sync service
  // treats it specially.
  std::optional<Flujo::RechazoDir> rechaza_carpeta(const fs::path& carpeta);
  // The refusal on the status line (what and why) and the detail line (the
  // folder, and what to do).
  void muestra_rechazo(const Flujo::RechazoDir& r);
  // Whether a job that writes the game's files may start: not while the game runs
  // (then the player is told to press `boton` again once it is closed).
  bool juego_cerrado(const std::string& boton);
  // What the main button says now: CONTINUAR, INSTALAR, ACTUALIZAR or JUGAR.
  std::string texto_principal() const;

  // Upkeep: the server's status line, the self-update and the shortcuts.
  std::vector<std::string> urls_manifest() const;
  void sondea_servidor();
  bool autoactualiza();
  void reemplazarse(const fs::path& p, const fs::path& nueva);
  // The new build at `p` did not come up: the previous one goes back, the lock is
  // taken again and the flow goes on here.
  void vuelve_al_anterior(const fs::path& p, const std::string& motivo);
  void crea_accesos();  // on its own thread
  // The detail line counts down `quedan` seconds, then the manifest is fetched
  // again (once the flow is idle).
  void cuenta_reintento_manifest(int quedan, bool servidor_ocupado = false);
  // Seconds an unattended run waits for a busy server.
  double espera_ocupado_maxima() const;
  // The record of the signed manifest just taken.
  void anota_manifest_firmado();

  const Argumentos args_;
  const OpcionesSesion opciones_;
  Entorno& ent_;
  Preguntas& preguntas_;
  Temporizador& temporizador_;
  const std::function<void(const Pantalla&)> observador_;
  const fs::path carpeta_;
  FuncionLog log_;
  Configuracion cfg_;
  std::shared_ptr<ColaEventos> eventos_;
  // Shared with the jobs' engines, which read it on their threads; never changed
  // in place, only replaced.
  std::shared_ptr<const Manifest> manifest_;
  std::string manifest_url_;
  std::shared_ptr<Motor> motor_;
  const std::shared_ptr<LimiteDescarga> limite_ = std::make_shared<LimiteDescarga>();
  // The phase, the policy and what the flow remembers.
  Flujo flujo_;
  // The player is told once per start that the disk returned read errors.
  bool aviso_lectura_dado_ = false;
  // The last "Se apartó ..." of this install, shown again once it is ready.
  std::string apartado_;
  // The manifest's fetch, waited for when its answer comes (see bomba.cc).
  std::uint64_t trabajo_manifest_ = 0;
  Pantalla pantalla_;
  std::optional<Pantalla> publicada_;
  // When the running sequence of checks and downloads began (the session's clock),
  // and whether the last one stopped on a failure.
  std::optional<double> trabajos_desde_;
  bool trabajos_fallidos_ = false;
  int dentro_ = 0;
  std::thread::id hilo_;
  Trabajos trabajos_;
};

// How long a run of checks and downloads lasts before its end asks for the
// player's eyes, in seconds.
inline constexpr double kTrabajoLargo = 20;

// The proposal for a new install folder: the drive with the most free space.
// `libre` answers the free bytes of a drive root ("D:\"), none when it has none.
fs::path unidad_con_mas_sitio(const std::function<std::optional<std::int64_t>(const fs::path&)>& libre,
                              const fs::path& personal);

}  // namespace tvh
