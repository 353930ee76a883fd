// The controller's flow: which phase it is in, which jobs may start, and how an
// unattended run goes on where a player would click or answer.
//
// One job at a time holds by construction: a job starts only through `empieza`,
// which refuses unless the flow is idle, and only the events of the running job
// (`sucede`) bring it back. Steps armed on a timer capture `turno()` and do
// nothing when the flow has moved since.
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tvh {

// Unattended runs and the pump use these exit statuses.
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
  // Events.
  manifest_fin,             // the manifest arrived, or no source gave it
  sin_autoactualizacion,    // the new build failed or could not replace this one
  comprobado,
  descargado,
  pausado,
  error,
  juego_fin,                // the game was seen, or its start failed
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

class Flujo {
 public:
  explicit Flujo(Politica politica, Fase inicial = Fase::listo) : politica_(politica), fase_(inicial) {}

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
  // An event or `desiste`: true when it moved the flow. An event with no meaning
  // in the phase (a stale one) changes nothing.
  bool sucede(Hecho e);
  // In `en_pausa`, the main button resumes: the flow is idle again (`listo`) and
  // the answer says whether it was paused.
  bool reanuda();

 private:
  bool aplica(Hecho e);

  Politica politica_;
  Fase fase_;
  // The idle phase a job started from, which `desiste` goes back to; a check
  // started while paused keeps the pause's resume.
  Fase origen_ = Fase::listo;
  std::uint64_t turno_ = 0;
};

}  // namespace tvh
