#include <stdlib.h>

#include "tests/soporte/utiles.h"

namespace tvh::prueba {

void fija_variable(const std::string& nombre, const std::optional<std::string>& valor) {
  if (valor) {
    ::setenv(nombre.c_str(), valor->c_str(), 1);
  } else {
    ::unsetenv(nombre.c_str());
  }
}

}  // namespace tvh::prueba
