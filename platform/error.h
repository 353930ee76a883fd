// Errors of the whole launcher: one line of Spanish text each.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tvh {

// What a failure was, for code that must tell failures apart: the text is for
// people and may be reworded.
enum class Causa {
  otra,
  acceso,            // the system refused (held by another program, locked, no rights)
  demasiado_grande,  // a body or document over the cap its reader set
  http,              // the server's answer or no connection (ErrorHttp says which)
  lectura,           // the storage device could not read back what it holds (a bad sector)
  disco,             // the storage device could not write or commit, or failed otherwise
};

// A failure with one line of Spanish text, shown (shortened) to the player and
// logged whole, and its cause.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& texto, Causa causa = Causa::otra) : std::runtime_error(texto), causa_(causa) {}
  explicit Error(const char* texto, Causa causa = Causa::otra) : std::runtime_error(texto), causa_(causa) {}
  Causa causa() const noexcept { return causa_; }

 private:
  Causa causa_;
};

// The system refused access (file open elsewhere, locked by a scanner). A type of
// its own because the file operations' waits catch it alone.
class ErrorAcceso : public Error {
 public:
  explicit ErrorAcceso(const std::string& texto) : Error(texto, Causa::acceso) {}
};

// The text a player or the log gets for anything caught: an Error's own line; for
// what the standard library throws, Spanish first with its own text in parentheses
// ("memoria insuficiente (std::bad_alloc)"), and "error interno (...)" for the
// rest. JSON documents are the engine's business: engine/texto_fallo.h adds them.
std::string texto_excepcion(const std::exception& e);

// A size limit as a message gives it, in the largest unit that says it exactly:
// "256 MiB", "64 KiB", "1000 bytes" (a cap below 1 MiB never reads "0 MiB").
std::string texto_limite(std::uint64_t bytes);

// A code as std::filesystem and std::system_error carry it: "no existe (No such
// file or directory)". Backends: error_posix.cc, error_win32.cc.
std::string texto_codigo(const std::error_code& ec);

}  // namespace tvh
