// Desktop and Start-menu shortcuts to the launcher, made whenever it moved.
#pragma once

#include <optional>
#include <string>

#include "comun/configuracion.h"
#include "comun/entorno.h"

namespace tvh {

// Makes the shortcuts when the launcher runs from somewhere other than
// `hechos_para` (where the last ones point) and answers the new place to record;
// none when nothing was made (a test copy, the same place, or a failure, logged).
// Runs on its own thread: the shell's objects may take a moment to load.
std::optional<std::string> crea_accesos(Entorno& ent, const std::string& hechos_para, const FuncionLog& log);

}  // namespace tvh
