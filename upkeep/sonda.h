// The game server's status line: a bare connection to its login port.
#pragma once

#include <string>

#include "comun/entorno.h"
#include "comun/eventos.h"

namespace tvh {

// Posts "servidor" (whether `host` answered on the login port, `host`). Runs on a
// worker: it may wait the connection's 3 s.
void sondea_servidor(Entorno& ent, const std::string& host, ColaEventos& ev);

}  // namespace tvh
