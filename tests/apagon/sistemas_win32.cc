/*
 * Answers with ntfs alone and 350, against two systems and 1200 in sistemas_posix.cc.
 */
#include "tests/apagon/explorador.h"

namespace tvh::prueba::apagon {

std::vector<Sistema> sistemas_de_la_plataforma() { return {Sistema::ntfs}; }
std::size_t estados_como_mucho() { return 350; }

}  // namespace tvh::prueba::apagon
