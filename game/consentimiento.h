// The connector's terms: accepted once by the player, recorded in the launcher's
// settings and in the three registry flags the connector reads.
#pragma once

#include <string>

#include "platform/registro.h"

namespace tvh {

inline constexpr const char* BURRALIS_CLAVE_REGISTRO = "Software\\Burralis\\Launcher";

// True when the connector's key holds all three flags set to "1".
bool burralis_aceptado_registro(Registro& r);
// Writes the three flags as "1". Throws Error on the first refusal.
void burralis_acepta_registro(Registro& r);
// The question the player answers.
std::string aviso_burralis();

}  // namespace tvh
