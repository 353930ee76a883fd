#include "app/candado.h"

#include <cstdint>

#include "app/ajustes.h"
#include "platform/servicios.h"

namespace tvh {

namespace {
std::intptr_t candado = -1;
}

bool instancia_unica(Reloj& reloj, int puerto) {
  if (puerto == 0) puerto = PUERTO_CANDADO;
  for (int intento = 0; intento < 12; ++intento) {
    std::intptr_t s = escucha_local(puerto);
    if (s >= 0) {
      candado = s;
      return true;
    }
    reloj.duerme(0.5);
  }
  return false;
}

void suelta_candado() {
  if (candado >= 0) cierra_socket(candado);
  candado = -1;
}

}  // namespace tvh
