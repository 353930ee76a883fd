// The launcher's window and controller.
//
// Threads: every method runs on the GUI thread unless its comment says otherwise;
// only the GUI thread writes the controller's state. Background jobs (manifest
// retrieval, server probe, self-update, checks, downloads, the shortcut thread)
// report only by posting on `eventos`, which the pump drains every 150 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comun/argumentos.h"
#include "comun/entorno.h"
#include "comun/eventos.h"
#include "engine/instalacion.h"
#include "engine/motor.h"
#include "platform/ventana.h"
#include "ui/boton.h"
#include "ui/flujo.h"

namespace tvh {

namespace fs = std::filesystem;

class Lanzador {
 public:
  static constexpr int W = 1000;
  static constexpr int H = 620;

  // Builds the window on `ventana` and arms the start-up timers. `entorno` gives the
  // outside world (the system's by default; tests substitute parts). `claves`: the
  // public keys (PEM) one of which must have signed the manifest, as the build set
  // them; none takes manifests unsigned.
  Lanzador(Ventana& ventana, Argumentos args, Entorno& entorno, std::vector<std::string> claves = {});
  // Waits for the background jobs (tests); a real run ends with the window instead.
  ~Lanzador();
  Lanzador(const Lanzador&) = delete;
  Lanzador& operator=(const Lanzador&) = delete;

  // --- Player's commands (the window's buttons) ---
  void accion_principal();
  bool elige_carpeta(bool primera = false);
  void reparar();
  void pausar();
  void jugar();
  // Whether the connector's terms stand accepted, asking the player once.
  bool acepta_burralis();

  // --- Steps of the flow ---
  void carga_manifest();
  void tras_manifest();
  void comprobar(bool completo);
  void descargar(const std::vector<std::uint32_t>& entradas);
  void fin_auto(int codigo);

  // --- Display ---
  // Lines too long for their place are shortened (ajusta_linea): the log has them whole.
  void estado(const std::string& t, std::string_view color = "");
  // "Error: " and the failure's text, in red.
  void estado_error(const std::string& t);
  void detalle(const std::string& t);
  void progreso(double f);
  void pinta_carpeta();
  void estado_botones();
  // The keyboard: Tab and Shift+Tab move the focus ring over the enabled buttons in
  // their drawn order, Enter or Space presses the focused one, Enter with none
  // focused presses the main button.
  void tecla(Tecla t);

  // --- Pump: drains the workers' events every 150 ms ---
  void bucle();
  // What the pump does each time: handles every event posted so far.
  void entrega();
  void atiende(const Evento& ev);

  // --- What the commands read (any thread unless said) ---
  std::optional<fs::path> raiz() const;
  std::string server_host() const;
  bool instalado_localmente() const;
  std::vector<std::string> urls_manifest();
  // The settings key `clave` as text ("" when absent or not text).
  std::string cfg_texto(const std::string& clave);
  // Stores a settings key and saves the file.
  void pon_cfg(const std::string& clave, Json valor);
  void log(const std::string& t);

  // The window's items and buttons, as made at start.
  struct Vista {
    IdItem t_version = 0, t_srv = 0, t_estado = 0, barra_r = 0, barra_b = 0, t_detalle = 0, t_carpeta = 0;
    // The focus ring, around the focused button; hidden while none is.
    IdItem anillo = 0;
    std::unique_ptr<Boton> b_jugar, b_carpeta, b_reparar, b_pausa;
  };
  const Vista& vista() const { return vista_; }
  // The focused button, none before a key moved the focus or once it was disabled.
  const Boton* foco() const;
  // For tests and the pump's callers: the flow's state, read on the GUI thread.
  const Flujo& flujo() const { return flujo_; }
  bool ocupado() const { return !flujo_.libre(); }
  // Whether a background job's thread is still at work.
  bool trabajando() const;
  const std::shared_ptr<const Manifest>& manifest() const { return manifest_; }
  bool reanudar() const { return flujo_.fase() == Fase::en_pausa; }
  bool descargar_tras_comprobar() const { return descargar_tras_comprobar_; }
  bool con_motor() const { return motor_ != nullptr; }
  // What every Motor is given: the services, the hashing threads the settings
  // ask for (`hilos_verificacion`), with --auto the bound on waiting for a busy
  // server (`minutos_servidor_ocupado`), and the speed limit, set from
  // `limite_descarga_kib` each time. Any thread.
  ServiciosMotor servicios_motor();
  // The download speed limit every download shares: changing it (any thread)
  // takes effect at once, in a download that runs too.
  LimiteDescarga& limite_descarga() { return *limite_; }
  // Where workers post; any thread.
  ColaEventos& eventos() { return *eventos_; }

 private:
  Json lee_cfg();
  void guarda_cfg();
  void construye_ventana();
  // Creates the engine of a new job in `motor_`; on failure posts `error`.
  bool nuevo_motor(const fs::path& raiz);
  // Starts a background job on its own thread. Real runs never wait for it (the
  // process ends with the window); the destructor, used by tests, waits for all.
  // When the system gives no thread the job cannot run: that is logged and, unless
  // `evento_fallo` is null, the event it makes of the text is posted, so that the
  // flow waiting for the job ends as if the job had failed; the answer is false.
  using EventoFallo = Evento (*)(std::string texto);
  bool en_hilo(std::function<void()> f, EventoFallo evento_fallo);
  // Moves the flow by an event of a job, and logs one that means nothing in the
  // phase (a stale one).
  void sucede(Hecho e);
  // Ends the run with the policy's status for `f`, when it has one: true then.
  bool termina_si(Final f);
  // Runs `f` after `ms` unless the flow has moved meanwhile (a job started or
  // ended): a step armed for one moment of the flow never runs in another.
  void despues_si_sigue(int ms, const std::string& que, std::function<void()> f);
  void comprueba_hilo_gui() const;
  // The buttons in their drawn order.
  std::vector<Boton*> botones();
  // A button the keyboard can reach: enabled and shown.
  static bool alcanzable(const Boton& b) { return b.activo() && b.visible(); }
  // Draws the ring where the focus is; drops a focus that is no longer reachable.
  void pinta_foco();
  // `fijo` followed by as much of `t` as fits `ancho` pixels in `letra`.
  std::string ajusta(const std::string& fijo, const std::string& t, const Letra& letra, double ancho);

  // Why the folder chosen (made absolute) may not be kept, shown and logged; none
  // when it may. Refused when the game could not start from it or nothing can be
  // written there; asked about (logged, unattended) when Windows or a sync service
  // treats it specially.
  std::optional<std::string> rechaza_carpeta(const fs::path& carpeta);
  // Whether a job that writes the game's files may start: not while the game runs.
  bool juego_cerrado();

  // Upkeep: the server's status line, the self-update and the shortcuts.
  void sondea_servidor();
  bool autoactualiza();
  void reemplazarse(const fs::path& p, const fs::path& nueva);
  // The new build at `p` did not come up: the previous one goes back, the lock is
  // taken again and the flow goes on here.
  void vuelve_al_anterior(const fs::path& p, const std::string& motivo);
  void crea_accesos();  // on its own thread
  // The detail line counts down `quedan` seconds, then the manifest is fetched
  // again (once the controller is free).
  void cuenta_reintento_manifest(int quedan, bool servidor_ocupado = false);
  // Seconds an unattended run waits for a busy server (`minutos_servidor_ocupado`).
  double espera_ocupado_maxima();
  // A number of the settings, from 0 up; `defecto` when absent or another thing.
  double cfg_numero(const std::string& clave, double defecto);

  // The highest `serie` of a signed manifest taken on this machine (settings),
  // and the record of the one just taken.
  std::int64_t serie_vista();
  void anota_manifest_firmado();

  const Argumentos args_;
  const std::vector<std::string> claves_;
  Ventana& v_;
  Entorno& ent_;
  fs::path ruta_cfg_;
  fs::path ruta_log_;
  std::shared_ptr<ColaEventos> eventos_;
  // Written on the GUI thread only.
  // Shared with the jobs' engines, which read it on their threads; never changed
  // in place, only replaced.
  std::shared_ptr<const Manifest> manifest_;
  std::string manifest_url_;
  std::shared_ptr<Motor> motor_;
  const std::shared_ptr<LimiteDescarga> limite_ = std::make_shared<LimiteDescarga>();
  // The phase, and the policy of an unattended run.
  Flujo flujo_;
  std::optional<std::vector<std::uint32_t>> faltan_;
  bool descargar_tras_comprobar_ = false;
  Vista vista_;
  // Index in `botones()` of the focused button; -1 for none.
  int foco_ = -1;
  // The check → download → check sequence: whether the running check follows a
  // download, and how many in a row still found files to fetch (an entry that
  // cannot verify once written would otherwise be fetched for ever).
  Instalacion instalacion_;
  // Fetches of the manifest in a row that found no source; reset by one that did.
  int reintentos_manifest_ = 0;
  // The manifest's waits for a busy server, and the seconds waited so far.
  EsperaOcupado espera_manifest_{[this] { return ent_.azar(); }};
  double manifest_ocupado_esperado_ = 0;
  // Why the folder of `--dir` was refused at start ("" when it was not): the
  // folder dialog then takes its place.
  std::string rechazo_dir_;
  std::thread::id hilo_gui_;
  // `cfg_` is read and written by the shortcut thread and the manifest worker too.
  mutable std::mutex m_cfg_;
  Json cfg_;
  // Background jobs, GUI thread only. Their threads are joined, never detached:
  // the Windows runtime's detached threads can fail to run their function at all
  // when another one is ending at the same moment. A finished job is joined when
  // the next one starts; the destructor (tests only) joins them all.
  struct Trabajo {
    std::thread hilo;
    std::shared_ptr<std::atomic<bool>> hecho;
  };
  std::vector<Trabajo> trabajos_;
};

// The wait in seconds before the window fetches the manifest again after `intento`
// failed fetches in a row (0 for the first): 5, 10, 20 ... and then every 5 minutes.
inline constexpr int kReintentoManifestPrimero = 5;
inline constexpr int kReintentoManifestMaximo = 300;
int segundos_reintento_manifest(int intento);

// The proposal for a new install folder: the drive with the most free space.
// `libre` answers the free bytes of a drive root ("D:\"), none when it has none.
fs::path unidad_con_mas_sitio(const std::function<std::optional<std::int64_t>(const fs::path&)>& libre,
                              const fs::path& personal);

}  // namespace tvh
