// The environment as Windows keeps it: UTF-16, and an empty value is a value.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/sistema.h"
#include "platform/texto_win32.h"

namespace tvh {
namespace {

TEST(SistemaWin32, VariablesDeEntorno) {
  const std::pair<std::string, std::string> casos[] = {
      {"TVH_PRUEBA_VACIA", ""},
      {"TVH_PRUEBA_\xC3\x91", "C:\\Juegos \xC3\xB1\xE2\x82\xAC"},
      {"TVH_PRUEBA_LARGA", std::string(3000, 'v')},  // beyond the first buffer
  };
  for (const auto& [nombre, valor] : casos) {
    ASSERT_TRUE(SetEnvironmentVariableW(ancho_de_utf8(nombre).c_str(), ancho_de_utf8(valor).c_str()));
    EXPECT_EQ(variable_entorno(nombre), valor) << nombre;
    SetEnvironmentVariableW(ancho_de_utf8(nombre).c_str(), nullptr);
    EXPECT_EQ(variable_entorno(nombre), std::nullopt) << nombre;
  }
}

}  // namespace
}  // namespace tvh
