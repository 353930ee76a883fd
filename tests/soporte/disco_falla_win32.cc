#include <windows.h>

#include "tests/soporte/disco_falla.h"

namespace tvh::prueba {

// 483 is ERROR_DEVICE_HARDWARE_ERROR of Microsoft's system error codes, which
// mingw-w64's headers do not name.
CodigosDisco codigos_disco() { return {ERROR_CRC, 483, ERROR_IO_DEVICE}; }

}  // namespace tvh::prueba
