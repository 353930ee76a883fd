// One install: check, download what is missing, check again, as many times as a
// download may be repeated. The window runs the steps as jobs on its own threads
// and asks `Instalacion` what follows each check; `instala` runs the same steps in
// one go on the calling thread (tvh-instala).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "comun/configuracion.h"
#include "comun/eventos.h"

namespace tvh {

class Motor;

// Downloads in one install of files that the check after a download still finds
// missing, before the install gives up on them.
inline constexpr int kDescargasRepetidas = 2;

class Instalacion {
 public:
  enum class Paso {
    listo,      // nothing missing
    descargar,  // fetch what is missing (a player may be asked first)
    rendirse,   // downloaded again and again and still wrong: fetching once more will not mend it
  };
  // The outcome of a check that found `faltan` files. A check that follows a
  // download of this install and still finds files counts; a clean one resets the
  // count.
  Paso comprobado(std::size_t faltan);
  // A download of this install ended: the next check is the one after it.
  void descargado() { tras_descarga_ = true; }
  // A job stopped (paused, failed): the next check is not the one after a download.
  void interrumpida() { tras_descarga_ = false; }
  // The checks after a download, in a row, that still found files.
  int sin_verificar() const { return sin_verificar_; }

 private:
  bool tras_descarga_ = false;
  int sin_verificar_ = 0;
};

// What `instala` reaches: a new engine for each step, and what it says between them.
struct PasosInstalacion {
  std::function<std::unique_ptr<Motor>()> motor;
  // Before each download (the install folder is made there, say).
  std::function<void(const std::vector<std::uint32_t>& faltan)> antes_de_descargar;
  FuncionLog log;
};

// Checks (`completo`: every file hashed), downloads what is missing and checks
// again, up to `kDescargasRepetidas` further times. Returns what is still missing
// when it gave up (empty: everything verified). Failures of a step throw.
std::vector<std::uint32_t> instala(const PasosInstalacion& pasos, bool completo);

}  // namespace tvh
