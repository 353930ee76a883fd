// The connector's terms: accepted once by the player, recorded in the launcher's
// settings and in the three registry flags the connector reads.
#pragma once

#include <functional>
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

struct Consentimiento {
  bool aceptado = false;
  // The player said yes just now: the caller records it in the settings.
  bool recien_aceptado = false;
  // Why the registry flags could not be written ("" when they were, or were there);
  // the game starts all the same.
  std::string fallo_registro;
};
// Whether the terms stand accepted: `en_ajustes` is the settings' record. When
// they never were, `pregunta` asks the player (with aviso_burralis()); an empty
// `pregunta` means nobody can answer, which is a no. Missing registry flags of
// accepted terms are written again without asking.
Consentimiento consiente_burralis(bool en_ajustes, Registro& reg,
                                  const std::function<bool(const std::string&)>& pregunta);

}  // namespace tvh
