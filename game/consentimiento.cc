#include "game/consentimiento.h"

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"
#include "ui/lanzador.h"

namespace tvh {

bool burralis_aceptado_registro(Registro& r) {
  try {
    for (std::string_view clave : BURRALIS_CLAVES) {
      std::optional<std::string> v = r.lee(BURRALIS_CLAVE_REGISTRO, std::string(clave));
      if (!v || *v != "1") return false;
    }
    return true;
  } catch (...) {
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

bool Lanzador::acepta_burralis() {
  comprueba_hilo_gui();
  Registro& reg = ent_.registro();
  bool aceptado;
  {
    std::lock_guard<std::mutex> g(m_cfg_);
    auto it = cfg.find("burralis_acepto");
    aceptado = it != cfg.end() && it->is_boolean() && it->get<bool>();
  }
  if (aceptado && burralis_aceptado_registro(reg)) return true;
  if (!aceptado) {
    // Nobody is there to answer: the terms are accepted once with the window.
    if (args.tiene("auto")) return false;
    if (!v_.pregunta("Burralis", aviso_burralis())) return false;
    pon_cfg("burralis_acepto", true);
  }
  try {
    burralis_acepta_registro(reg);
  } catch (const std::exception& e) {
    log("registro Burralis: " + texto_fallo(e));
  }
  return true;
}

}  // namespace tvh
