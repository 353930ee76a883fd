/*
 * Repeats check and download until nothing is missing or the count of failed checks runs out;
 * `instala` does the work and `Instalacion` decides each next step.
 */
#include "engine/instalacion.h"

#include <string>

#include "engine/motor.h"

namespace tvh {

Instalacion::Paso Instalacion::comprobado(std::size_t faltan) {
  const bool tras_descarga = tras_descarga_;
  tras_descarga_ = false;
  if (faltan == 0) {
    sin_verificar_ = 0;
    return Paso::listo;
  }
  // The first check does not count. After downloads one and two the count is 1 and 2, so another
  // follows; at 3 it gives up.
  if (tras_descarga && ++sin_verificar_ > kDescargasRepetidas) return Paso::rendirse;
  return Paso::descargar;
}

std::vector<std::uint32_t> instala(const PasosInstalacion& pasos, bool completo) {
  Instalacion instalacion;
  std::vector<std::uint32_t> faltan = pasos.motor()->comprobar(completo);
  for (;;) {
    if (pasos.log) pasos.log("comprobado: faltan " + std::to_string(faltan.size()));
    switch (instalacion.comprobado(faltan.size())) {
      case Instalacion::Paso::listo: return {};
      case Instalacion::Paso::rendirse: return faltan;
      case Instalacion::Paso::descargar: break;
    }
    if (pasos.antes_de_descargar) pasos.antes_de_descargar(faltan);
    pasos.motor()->descargar(std::move(faltan));
    if (pasos.log) pasos.log("descarga terminada");
    instalacion.descargado();
    faltan = pasos.motor()->comprobar(false);
  }
}

}  // namespace tvh
