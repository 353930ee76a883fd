// Errors of the whole launcher: one line of Spanish text each.
#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace tvh
