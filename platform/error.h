// Errors of the whole launcher: one line of Spanish text each.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tvh {

// A failure with one line of Spanish text, shown (shortened) to the player and
// logged whole.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system refused access (file open elsewhere, locked by a scanner). Kept apart
// because the final rename of a download retries only on this.
class ErrorAcceso : public Error {
 public:
  using Error::Error;
};

// The text a player or the log gets for anything caught: an Error's own line; for
// what the standard library throws, Spanish first with its own text in parentheses
// ("memoria insuficiente (std::bad_alloc)"), and "error interno (...)" for the
// rest. JSON documents are the engine's business: engine/texto_fallo.h adds them.
std::string texto_excepcion(const std::exception& e);

// A code as std::filesystem and std::system_error carry it: "no existe (No such
// file or directory)". Backends: error_posix.cc, error_win32.cc.
std::string texto_codigo(const std::error_code& ec);

}  // namespace tvh
