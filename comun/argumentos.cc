/*
 * Looks options up without failing on absent keys; a set flag makes `tiene` true while `texto`
 * still gives "", so flags are asked through `tiene`.
 */
#include "comun/argumentos.h"

namespace tvh {

bool Argumentos::tiene(const std::string& clave) const {
  auto it = m_.find(clave);
  if (it == m_.end()) return false;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b;
  return !std::get<std::string>(it->second).empty();
}

std::string Argumentos::texto(const std::string& clave) const {
  auto it = m_.find(clave);
  if (it == m_.end()) return {};
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace tvh
