// A file for a secret: written whole, new only, and readable by its owner alone
// (how the system shows that is each platform's test).
#include "platform/secreto.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/platform/secreto_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

TEST(Secreto, NuevoEnteroYSoloDelDueno) {
  CarpetaTemporal tmp;
  const fs::path p = tmp / "clave.pem";
  const std::string datos = "-----BEGIN PRIVATE KEY-----\n" + std::string(3000, 'k') + "\n";
  escribe_secreto(p, datos);
  EXPECT_EQ(lee(p), datos);
  EXPECT_TRUE(solo_del_dueno(p));
  // Never over an existing file, which stays as it was.
  EXPECT_THROW(escribe_secreto(p, "otra"), Error);
  EXPECT_EQ(lee(p), datos);
  try {
    escribe_secreto(tmp / "no-existe" / "clave.pem", "x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no se pudo escribir"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tvh::prueba
