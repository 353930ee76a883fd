// What the session shows, as one value: everything a front end draws, and how the
// run ends. The session hands it to its observer after every change; the window
// draws it, tvh-instala prints it.
#pragma once

#include <optional>
#include <string>

#include "comun/ajustes.h"

namespace tvh {

struct Pantalla {
  // A line of text in its colour ("#rrggbb"). `fijo` is said whole before `texto`
  // where the line must be shortened to fit ("Error: ").
  struct Linea {
    std::string fijo;
    std::string texto;
    std::string color;
    bool operator==(const Linea&) const = default;
  };
  struct Boton {
    std::string texto;
    bool activo = true;
    bool visible = true;
    bool operator==(const Boton&) const = default;
  };
  // The run is over with `codigo`: at once, or once the last screen was seen.
  struct Fin {
    int codigo = 0;
    bool en_el_acto = false;
    bool operator==(const Fin&) const = default;
  };

  Linea estado{"", "Cargando...", std::string(TEXTO)};
  std::string detalle;
  // From 0 to 1.
  double progreso = 0;
  // The install folder (UTF-8); none before one is chosen.
  std::optional<std::string> carpeta;
  Linea servidor{"", "Servidor: comprobando...", std::string(GRIS)};
  Linea version{"", "Lanzador v" + std::string(APP_VERSION), std::string(GRIS)};
  // The buttons in their drawn order: the main one (JUGAR, INSTALAR ...), CARPETA,
  // REPARAR, PAUSAR.
  Boton principal{"JUGAR"};
  Boton carpeta_b{"CARPETA"};
  Boton reparar{"REPARAR"};
  Boton pausa{"PAUSAR", true, false};
  // The download speed limit in force, KiB/s; 0 for none.
  std::int64_t limite_kib = 0;
  // Grows each time the window should step out of the way (the game is up).
  int minimizaciones = 0;
  // The work the taskbar shows beside `progreso`: a check or download running,
  // paused by the player, stopped by a failure.
  enum class Tarea { ninguna, en_curso, en_pausa, fallida };
  Tarea tarea = Tarea::ninguna;
  // Grows each time a long run of checks and downloads came to something for the
  // player (ready to play, a click awaited, a failure): a window behind others
  // asks for the player's eyes.
  int atenciones = 0;
  // Grows each time another start of the launcher asked for this window.
  int al_frente = 0;
  std::optional<Fin> fin;

  bool operator==(const Pantalla&) const = default;
};

}  // namespace tvh
