// What every platform builds the same way on its own sockets.
#include "platform/servicios.h"

namespace tvh {

bool alguien_escucha(int puerto) {
  if (std::optional<bool> hay = escucha_en(puerto)) return *hay;
  return sondea_local(puerto, 0.5) != Sondeo::rechaza;
}

}  // namespace tvh
