/*
 * Compares the running executable's path with the recorded one and requests shortcuts when they
 * differ; the caller stores the returned path for the next comparison.
 */
#include "upkeep/accesos.h"

#include "comun/ajustes.h"
#include "comun/lugares.h"
#include "comun/texto_fallo.h"
#include "platform/ficheros.h"

namespace tvh {

std::optional<std::string> crea_accesos(Entorno& ent, const std::string& hechos_para, const FuncionLog& log) {
  std::optional<fs::path> p = ent.exe_propio();
  if (!p || es_copia_de_prueba(*p)) return std::nullopt;
  const std::string texto = utf8_de_ruta(*p);
  // Compared as exact text, so a path differing only in letter case counts as a move.
  if (hechos_para == texto) return std::nullopt;
  try {
    ent.crea_accesos_directos(*p, std::string(APP_NOMBRE), std::string(APP_NOMBRE) + " Launcher");
    log("accesos directos creados -> " + texto);
    return texto;
  } catch (const std::exception& e) {
    // The exception stops here; the caller's record stays unchanged, so a later call tries again.
    log("accesos directos: " + texto_fallo(e));
  }
  return std::nullopt;
}

}  // namespace tvh
