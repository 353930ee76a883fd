/*
 * Reports EIO for reads, writes and commits alike on POSIX.
 */
#include <cerrno>

#include "tests/soporte/disco_falla.h"

namespace tvh::prueba {

CodigosDisco codigos_disco() { return {EIO, EIO, EIO}; }

}  // namespace tvh::prueba
