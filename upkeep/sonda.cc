/*
 * Turns a single TCP connection attempt, without retries, into a queued event.
 */
#include "upkeep/sonda.h"

#include "comun/ajustes.h"

namespace tvh {

void sondea_servidor(Entorno& ent, const std::string& host, ColaEventos& ev) {
  ev.pon(ev::Servidor{ent.conecta_tcp(host, BNET_PORT, 3), host});
}

}  // namespace tvh
