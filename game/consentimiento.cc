/*
 * Settles whether the connector's terms stand accepted, from the settings' record, the registry
 * flags and, when the settings hold no yes, the player's answer. Registry flags alone are not
 * enough: the player is still asked. Missing flags are written once the terms are accepted, and a
 * failure there is reported in the result without undoing the acceptance.
 */
#include "game/consentimiento.h"

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"

namespace tvh {

bool burralis_aceptado_registro(Registro& r) {
  try {
    for (std::string_view clave : BURRALIS_CLAVES) {
      std::optional<std::string> v = r.lee(BURRALIS_CLAVE_REGISTRO, std::string(clave));
      if (!v || *v != "1") return false;
    }
    return true;
  } catch (...) {
    // A registry that cannot be read counts as flags not set, so consiente_burralis tries to write
    // them again.
    return false;
  }
}

void burralis_acepta_registro(Registro& r) {
  for (std::string_view clave : BURRALIS_CLAVES) r.escribe(BURRALIS_CLAVE_REGISTRO, std::string(clave), "1");
}

std::string aviso_burralis() {
  return "Para conectar con el servidor de TORVENHOLD el juego se abre con el lanzador Burralis.\n\n"
         "Al continuar aceptas sus condiciones:\n  · Licencia (EULA): " +
         std::string(BURRALIS_EULA) + "\n  · Acuerdo anti-trampas: " + std::string(BURRALIS_ANTICHEAT) +
         "\n\ny que Burralis compruebe sus actualizaciones y su lista de parches defectuosos.\n\n¿Aceptas?";
}

Consentimiento consiente_burralis(bool en_ajustes, Registro& reg,
                                  const std::function<bool(const std::string&)>& pregunta) {
  Consentimiento c;
  if (en_ajustes && burralis_aceptado_registro(reg)) {
    c.aceptado = true;
    return c;
  }
  if (!en_ajustes) {
    if (!pregunta || !pregunta(aviso_burralis())) return c;
    c.recien_aceptado = true;
  }
  c.aceptado = true;
  try {
    burralis_acepta_registro(reg);
  } catch (const std::exception& e) {
    c.fallo_registro = texto_fallo(e);
  }
  return c;
}

}  // namespace tvh
