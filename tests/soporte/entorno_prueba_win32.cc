#include <windows.h>

#include "platform/texto_win32.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

// The process environment that GetEnvironmentVariableW and child processes see.
void fija_variable(const std::string& nombre, const std::optional<std::string>& valor) {
  std::wstring n = ancho_de_utf8(nombre);
  if (valor) {
    std::wstring v = ancho_de_utf8(*valor);
    SetEnvironmentVariableW(n.c_str(), v.c_str());
  } else {
    SetEnvironmentVariableW(n.c_str(), nullptr);
  }
}

// Windows has no per-process default that stops thread creation.
SinHilosNuevos::SinHilosNuevos() = default;
SinHilosNuevos::~SinHilosNuevos() = default;

}  // namespace tvh::prueba
