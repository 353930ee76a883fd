/*
 * Writes text values through registro_usuario and reads them back, in a temporary folder and under
 * a key of this process's own. Values must outlive the object that wrote them, and a missing key
 * or value must read as nullopt.
 */
#include "platform/registro.h"

#include <gtest/gtest.h>

#include "tests/platform/registro_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::clave_prueba;

TEST(Registro, IdaYVueltaConTextoNoAscii) {
  prueba::CarpetaTemporal t;
  const std::string clave = clave_prueba() + "\\Burralis\\Launcher";
  const std::pair<std::string, std::string> casos[] = {
      {"LicenseAgreement", "1"},
      {"Carpeta \xC3\xB1 \xE2\x82\xAC", "C:\\Juegos\\Torvenhold \xC3\xB1\xE2\x82\xAC"},
      {"vac\xC3\xADo", ""},
      {"largo", std::string(5000, 'z')},
  };
  {
    auto r = registro_usuario(t.ruta());
    for (const auto& [nombre, valor] : casos) r->escribe(clave, nombre, valor);
  }
  // A fresh object reads what the first left behind.
  auto r = registro_usuario(t.ruta());
  for (const auto& [nombre, valor] : casos) EXPECT_EQ(r->lee(clave, nombre), valor) << nombre;
  // Writing an existing name replaces its value.
  r->escribe(clave, "LicenseAgreement", "0");
  EXPECT_EQ(r->lee(clave, "LicenseAgreement"), "0");
}

TEST(Registro, ClaveOValorAusentesNoDanNada) {
  prueba::CarpetaTemporal t;
  auto r = registro_usuario(t.ruta());
  const std::string clave = clave_prueba() + "\\Existe";
  r->escribe(clave, "uno", "1");
  EXPECT_EQ(r->lee(clave, "otro"), std::nullopt);
  EXPECT_EQ(r->lee(clave_prueba() + "\\No\\Existe", "uno"), std::nullopt);
  // `uno` exists one level up, and a lookup under a missing subkey must not fall back to the
  // parent key.
  EXPECT_EQ(r->lee(clave + "\\Debajo", "uno"), std::nullopt);
}

}  // namespace
}  // namespace tvh
