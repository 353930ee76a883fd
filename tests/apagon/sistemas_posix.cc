/*
 * Supplies two platform values; linking sistemas_win32.cc as well would define both functions
 * twice.
 */
#include "tests/apagon/explorador.h"

namespace tvh::prueba::apagon {

std::vector<Sistema> sistemas_de_la_plataforma() { return {Sistema::ext4, Sistema::ntfs}; }
std::size_t estados_como_mucho() { return 1200; }

}  // namespace tvh::prueba::apagon
