#include "tests/apagon/explorador.h"

namespace tvh::prueba::apagon {

std::vector<Sistema> sistemas_de_la_plataforma() { return {Sistema::ext4, Sistema::ntfs}; }

}  // namespace tvh::prueba::apagon
