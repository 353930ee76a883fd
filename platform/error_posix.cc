#include "platform/causas.h"
#include "platform/error.h"

namespace tvh {

std::string texto_codigo(const std::error_code& ec) {
  // Both categories carry errno values on POSIX.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return texto_errno(ec.value());
  }
  return "error interno (" + ec.message() + ")";
}

}  // namespace tvh
