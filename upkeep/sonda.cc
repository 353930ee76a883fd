// The game server's status line: a bare connection to its login port every 30 s.
#include "comun/ajustes.h"
#include "ui/lanzador.h"

namespace tvh {

void Lanzador::sondea_servidor() {
  comprueba_hilo_gui();
  std::string host = server_host();
  en_hilo([this, ev = eventos, host] {
    bool ok = ent_.conecta_tcp(host, BNET_PORT, 3);
    ev->pon("servidor", {ok, host});
  });
  v_.despues(30000, [this] { sondea_servidor(); });
}

}  // namespace tvh
