// The player's text for anything caught above the platform: the JSON documents
// that settings, engine, controller and tools read, then whatever platform/error.h
// knows ("memoria insuficiente (std::bad_alloc)", an Error's own line...). Header
// only, as ajustes.h, so that the engine and the tools use it without linking more.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace tvh {

inline std::string texto_fallo(const std::exception& e) {
  // nlohmann's what() reads "[json.exception.parse_error.101] parse error at...".
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
    return std::string("documento JSON no válido (") + e.what() + ")";
  }
  return texto_excepcion(e);
}

// The same for a failure kept from another thread.
inline std::string texto_fallo(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return texto_fallo(e);
  } catch (...) {
    return "excepción desconocida";
  }
}

}  // namespace tvh
