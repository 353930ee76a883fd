// The session's flow: which phase it is in, which jobs may start, and how an
// unattended run goes on where a player would click or answer.
//
// One job at a time holds by construction: a job starts only through `empieza`,
// which refuses unless the flow is idle, and only the events of the running job
// (`sucede`) bring it back. Steps armed on a timer capture `turno()` and do
// nothing when the flow has moved since.
//
// Everything the flow remembers between one job and the next lives here too: what
// the last check found missing, whether a download follows the next check, the
// install's count of repeated downloads, the manifest's retries and busy-server
// waits, and why the command line's folder was refused.
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/ocupado.h"
#include "engine/instalacion.h"

namespace tvh {

// The exit statuses of unattended runs (and of tvh-instala).
enum CodigoSalida { kSalidaOk = 0, kSalidaError = 2, kSalidaSinManifest = 3, kSalidaSinJuego = 4 };
// An unattended run ends with one of those and nothing else: another status met
// on the way (a new build that crashed or was ended, a code of another build's)
// reads as a failure.
int salida_desatendida(int codigo);

enum class Fase {
  listo,         // idle: the player's buttons are free
  en_pausa,      // idle after a job that stopped (paused or failed): the main button resumes
  buscando,      // the manifest is being fetched
  actualizando,  // the launcher's new build is fetched or started
  comprobando,   // a check of the install folder runs
  descargando,   // a download runs (or waits on the player's answer before it)
  jugando,       // the game was started and is watched
};
std::string_view nombre_fase(Fase f);

// What moves the flow: a job asked for (a command, a timer), or an event that a
// job posted.
enum class Hecho {
  // Jobs asked for.
  pide_manifest,
  pide_autoactualizacion,
  pide_comprobacion,
  pide_descarga,
  pide_juego,
  // A job taken before its questions, given up before it started.
  desiste,
  // The main button, on a stopped job: the flow is idle again, the resume taken.
  reanuda,
  // Events.
  manifest_fin,             // the manifest arrived, or no source gave it
  sin_autoactualizacion,    // the new build failed or could not replace this one
  comprobado,
  descargado,
  pausado,
  error,
  juego_fin,                // the game was seen, or its start failed
  // What a running job tells on its way; the phase stays.
  avance_comprobacion,      // files checked so far
  avance_descarga,          // bytes fetched, the file begun, a busy server waited for
  avance_actualizacion,     // the new build arrives, is ready, started, or ended
  avance_juego,             // the game is up: the window steps aside before the flow is free
};
std::string_view nombre_entrada(Hecho e);

// The phase `e` leads to from `f`; none when `e` has no meaning there (a job
// asked for while another runs, an event of a job that is not running).
std::optional<Fase> transicion(Fase f, Hecho e);

// How a run ends at each of its outcomes.
enum class Final { listo, juego_visto, error, sin_carpeta, sin_manifest, sin_juego };

// Where a player at the window clicks or answers, what an unattended run
// (`--auto`) does instead.
class Politica {
 public:
  static Politica con_jugador() { return Politica(false, false); }
  // `jugar`: the game starts once everything is verified.
  static Politica desatendida(bool jugar) { return Politica(true, jugar); }

  bool desatendida() const { return desatendida_; }
  // Questions are put to someone (an unattended run only ever asks for the folder,
  // and only when none is known).
  bool pregunta() const { return !desatendida_; }
  // The steps a player would click run by themselves: the folder, the download
  // after a check.
  bool sigue_sola() const { return desatendida_; }
  // The player's desktop gets shortcuts.
  bool toca_escritorio() const { return !desatendida_; }
  // After the new build took over: this process waits for its end to report its
  // status, instead of leaving at once.
  bool espera_al_nuevo() const { return desatendida_; }
  enum class TrasListo { nada, jugar, salir };
  // When a check finds everything in place.
  TrasListo tras_listo() const {
    return !desatendida_ ? TrasListo::nada : jugar_ ? TrasListo::jugar : TrasListo::salir;
  }
  // The exit status the run ends with at `f`; none where the window stays.
  std::optional<int> salida(Final f) const;

 private:
  Politica(bool desatendida, bool jugar) : desatendida_(desatendida), jugar_(jugar) {}
  bool desatendida_;
  bool jugar_;
};

// The wait in seconds before the manifest is fetched again after `intento` failed
// fetches in a row (0 for the first): 5, 10, 20 ... and then every 5 minutes.
inline constexpr int kReintentoManifestPrimero = 5;
inline constexpr int kReintentoManifestMaximo = 300;
int segundos_reintento_manifest(int intento);

class Flujo {
 public:
  // `azar`: the busy-server back-off's jitter, numbers in [0, 1).
  explicit Flujo(Politica politica, Fase inicial = Fase::listo, std::function<double()> azar = {})
      : politica_(politica), fase_(inicial), azar_(std::move(azar)), espera_manifest_(azar_) {}

  Fase fase() const { return fase_; }
  const Politica& politica() const { return politica_; }
  // Idle: a job may start.
  bool libre() const { return fase_ == Fase::listo || fase_ == Fase::en_pausa; }
  // A job runs (the pause button is for it).
  bool con_trabajo() const { return fase_ == Fase::comprobando || fase_ == Fase::descargando; }
  // Moves with every transition: a step armed on a timer compares it when it fires.
  std::uint64_t turno() const { return turno_; }

  // Asks for a job (one of the `pide_*`): true, and the flow is in its phase, when
  // the phase allowed it; false and nothing changed otherwise.
  bool empieza(Hecho pide);
  // An event, `desiste` or `reanuda`: true when the table takes it in this phase.
  // One it refuses (a stale event) changes nothing, and its caller does nothing
  // else either. What a job tells on its way keeps the phase and the turn.
  bool sucede(Hecho e);

  // --- What the flow remembers ---
  // What the last check found missing, by index in the manifest; none before a
  // check, or while no folder is known (then everything).
  const std::optional<std::vector<std::uint32_t>>& faltan() const { return faltan_; }
  void pon_faltan(std::vector<std::uint32_t> faltan) { faltan_ = std::move(faltan); }
  bool falta_algo() const { return faltan_ && !faltan_->empty(); }
  // In `en_pausa`: the job was paused (not failed), and the main button continues it.
  bool en_pausa_por_el_jugador() const { return fase_ == Fase::en_pausa && pausado_; }
  // A resumed job: the next check downloads what it finds without a click.
  bool descarga_tras_comprobar() const { return descarga_tras_comprobar_; }
  void pon_descarga_tras_comprobar(bool si) { descarga_tras_comprobar_ = si; }
  // The check → download → check sequence of this install.
  Instalacion& instalacion() { return instalacion_; }
  // A manifest arrived: its retries and busy waits start again.
  void manifest_llego();
  // Seconds before the next fetch after one that found no source: 5, 10, 20 ...
  int reintento_manifest() { return segundos_reintento_manifest(reintentos_manifest_++); }
  // Seconds before the next fetch after a busy server's `respuesta`; with `maximo`
  // (an unattended run's bound on waiting, in seconds) none once the waits add up
  // to it. Counted as waited.
  std::optional<int> espera_manifest(const ErrorHttp& respuesta, double ahora, std::optional<double> maximo);
  double manifest_esperado() const { return manifest_esperado_; }
  // A fetch fell due while another job ran: it starts when the flow is idle.
  bool manifest_pendiente() const { return manifest_pendiente_; }
  void pon_manifest_pendiente(bool si) { manifest_pendiente_ = si; }
  // Why the command line's folder was refused at start, as the screen says it
  // again where the flow waits for the player's folder: what ("No se puede usar
  // esa carpeta"), why, and the folder. Empty when it was not refused: the folder
  // dialog then takes its place.
  struct RechazoDir {
    std::string que, causa, carpeta;
    bool vacio() const { return que.empty(); }
  };
  const RechazoDir& rechazo_dir() const { return rechazo_dir_; }
  void pon_rechazo_dir(RechazoDir r) { rechazo_dir_ = std::move(r); }

 private:
  bool aplica(Hecho e);

  Politica politica_;
  Fase fase_;
  // The idle phase a job started from, which `desiste` goes back to; a check
  // started while paused keeps the pause's resume.
  Fase origen_ = Fase::listo;
  std::uint64_t turno_ = 0;
  std::function<double()> azar_;

  bool pausado_ = false;
  std::optional<std::vector<std::uint32_t>> faltan_;
  bool descarga_tras_comprobar_ = false;
  Instalacion instalacion_;
  // Fetches of the manifest in a row that found no source; reset by one that did.
  int reintentos_manifest_ = 0;
  EsperaOcupado espera_manifest_;
  double manifest_esperado_ = 0;
  bool manifest_pendiente_ = false;
  RechazoDir rechazo_dir_;
};


}  // namespace tvh
