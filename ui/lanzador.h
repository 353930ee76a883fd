// The launcher's window and controller.
//
// Threads: every method runs on the GUI thread unless its comment says otherwise;
// only the GUI thread writes the controller's state. Background jobs (manifest
// retrieval, server probe, self-update, checks, downloads, the shortcut thread)
// report only by posting on `eventos`, which the pump drains every 150 ms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comun/argumentos.h"
#include "engine/motor.h"
#include "platform/ventana.h"
#include "ui/boton.h"
#include "ui/entorno.h"
#include "comun/eventos.h"

namespace tvh {

namespace fs = std::filesystem;

class Lanzador {
 public:
  static constexpr int W = 1000;
  static constexpr int H = 620;

  // Builds the window on `ventana` and arms the start-up timers. `entorno` gives the
  // outside world (the system's by default; tests substitute parts).
  Lanzador(Ventana& ventana, Argumentos args, Entorno& entorno);
  ~Lanzador();
  Lanzador(const Lanzador&) = delete;
  Lanzador& operator=(const Lanzador&) = delete;

  // --- Settings file and log ---
  Json lee_cfg();
  void guarda_cfg();
  // Any thread.
  void log(const std::string& t);

  // --- Install folder and server ---
  std::optional<fs::path> raiz() const;
  std::string server_host() const;

  // --- Window ---
  void estado(const std::string& t, std::string_view color = "");
  void detalle(const std::string& t);
  void progreso(double f);
  void pinta_carpeta();
  void estado_botones();
  bool instalado_localmente() const;

  // --- Pump ---
  void _bucle();
  void _evento(const Evento& ev);
  void fin_auto(int codigo);

  // --- Player's commands and install flow ---
  void tras_manifest();
  void comprobar(bool completo);
  void accion_principal();
  bool elige_carpeta(bool primera = false);
  void reparar();
  void pausar();
  void descargar(const std::vector<Json>& entradas);

  // --- Upkeep ---
  std::vector<std::string> urls_manifest();  // any thread
  void carga_manifest();
  void sondea_servidor();
  void limpia_old();
  bool autoactualiza();
  void reemplazarse(const fs::path& p, const fs::path& nueva);

  // --- Shortcuts (runs on its own thread) ---
  void crea_accesos();

  // --- Game (defined with the game start) ---
  bool acepta_burralis();
  void jugar();

  // State, written on the GUI thread only.
  const Argumentos args;
  fs::path ruta_cfg;
  fs::path ruta_log;
  Json cfg;
  std::shared_ptr<ColaEventos> eventos;
  std::optional<Json> manifest;
  std::string manifest_url;
  std::shared_ptr<Motor> motor;
  bool ocupado = false;
  std::optional<std::vector<Json>> faltan;
  bool reanudar = false;
  bool descargar_tras_comprobar = false;

  // Items and buttons made by _ui.
  IdItem t_srv = 0, t_estado = 0, barra_r = 0, barra_b = 0, t_detalle = 0, t_carpeta = 0;
  std::unique_ptr<Boton> b_jugar, b_carpeta, b_reparar, b_pausa;

  // The settings key `clave` as text ("" when absent or not text). Any thread.
  std::string cfg_texto(const std::string& clave);
  // Stores a settings key and saves the file. Any thread.
  void pon_cfg(const std::string& clave, Json valor);

 private:
  void _ui();
  // Creates the engine of a new job in `motor`; on failure posts `error`.
  bool nuevo_motor(const fs::path& raiz);
  // Starts a background job on a detached thread. Real runs never wait for it (the
  // process ends with the window); the destructor, used by tests, waits for all.
  void en_hilo(std::function<void()> f);
  void comprueba_hilo_gui() const;

  Ventana& v_;
  Entorno& ent_;
  // The running check was started by the end of a download.
  bool comprobando_tras_descarga_ = false;
  // Checks after a download, in a row, that still found files to fetch: an entry
  // that cannot verify once written would otherwise be fetched for ever.
  int descargas_sin_verificar_ = 0;
  std::thread::id hilo_gui_;
  // Guards `cfg` against the shortcut thread and the manifest worker.
  mutable std::mutex m_cfg_;
  // Live background jobs, so that the destructor (tests only) can wait for them.
  struct Hilos {
    std::mutex m;
    std::condition_variable cv;
    int vivos = 0;
  };
  std::shared_ptr<Hilos> hilos_ = std::make_shared<Hilos>();
};

// Unattended runs and the pump use these exit statuses.
enum CodigoSalida { kSalidaOk = 0, kSalidaError = 2, kSalidaSinManifest = 3, kSalidaSinJuego = 4 };
// Downloads in one run of files that the check after a download still finds
// missing, before the launcher gives up on them.
inline constexpr int kDescargasRepetidas = 2;

// The proposal for a new install folder: the drive with the most free space.
// `libre` answers the free bytes of a drive root ("D:\"), none when it has none.
fs::path unidad_con_mas_sitio(const std::function<std::optional<std::int64_t>(const fs::path&)>& libre,
                              const fs::path& personal);

}  // namespace tvh
