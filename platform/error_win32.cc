#include <cstdint>

#include "platform/causas.h"
#include "platform/error.h"
#include "platform/texto_win32.h"

namespace tvh {

std::string texto_codigo(const std::error_code& ec) {
  // std::filesystem reports what Win32 calls refused with their own codes, and
  // what the C library refused with errno values.
  if (ec.category() == std::system_category()) return texto_sistema(static_cast<std::uint32_t>(ec.value()));
  if (ec.category() == std::generic_category()) return texto_errno(ec.value());
  return "error interno (" + ec.message() + ")";
}

}  // namespace tvh
