/*
 * Asks the running test process for its own image, home folder, local time and an unset variable,
 * checking form rather than fixed values.
 */
#include "platform/sistema.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/ficheros.h"

namespace tvh {
namespace {

TEST(Sistema, ImagenCarpetaPersonalYHora) {
  fs::path imagen = imagen_proceso();
  EXPECT_TRUE(es_fichero(imagen)) << imagen;
  // A substring search, so a suffix such as ".exe" still passes.
  EXPECT_NE(imagen.filename().string().find("sistema_test"), std::string::npos) << imagen;
  EXPECT_TRUE(fs::is_directory(carpeta_personal())) << carpeta_personal();
  // regex_match must cover the whole string, so trailing text such as a zone or fractions fails.
  EXPECT_TRUE(std::regex_match(hora_local(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << hora_local();
  EXPECT_EQ(variable_entorno("TVH_VARIABLE_QUE_NADIE_FIJA"), std::nullopt);
}

}  // namespace
}  // namespace tvh
