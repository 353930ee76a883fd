#include "comun/lugares.h"

#include <gtest/gtest.h>

#include "platform/ficheros.h"
#include "platform/sistema.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

class Lugares : public ::testing::Test {
 protected:
  void SetUp() override { antes_ = argumentos_proceso(); }
  void TearDown() override {
    fija_argumentos(antes_);
    prueba::fija_variable("APPDATA", std::nullopt);
  }
  std::vector<std::string> antes_;
};

TEST_F(Lugares, ExePropioExigeUnFicheroExeExistente) {
  CarpetaTemporal t;
  prueba::escribe(t / "Mi Lanzador.EXE", "MZ");
  fija_argumentos({(t / "Mi Lanzador.EXE").string(), "--auto"});
  EXPECT_EQ(exe_propio(), fs::canonical(t / "Mi Lanzador.EXE"));
  // Started by a name without .exe: the running image is the answer when it is an
  // .exe itself (Windows), none otherwise.
  fija_argumentos({(t / "Mi Lanzador").string()});
  const fs::path imagen = imagen_proceso();
  if (imagen.extension() == ".exe") {
    EXPECT_EQ(exe_propio(), fs::weakly_canonical(imagen));
  } else {
    EXPECT_EQ(exe_propio(), std::nullopt);
  }
}

TEST_F(Lugares, CarpetaConfigJuntoAlExeSiSePuedeEscribir) {
  CarpetaTemporal t;
  prueba::escribe(t / "lanzador.exe", "MZ");
  fija_argumentos({(t / "lanzador.exe").string()});
  EXPECT_EQ(carpeta_config(), fs::canonical(t.ruta()));
  EXPECT_FALSE(fs::exists(t / ".escritura_test"));
}

TEST_F(Lugares, CarpetaConfigCaeEnAppdataSiLaPruebaFalla) {
  CarpetaTemporal t;
  prueba::escribe(t / "exe" / "lanzador.exe", "MZ");
  // A folder where the probe file should go makes the write probe fail.
  fs::create_directories(t / "exe" / ".escritura_test" / "x");
  fija_argumentos({(t / "exe" / "lanzador.exe").string()});
  prueba::fija_variable("APPDATA", utf8_de_ruta(t / "roaming"));
  EXPECT_EQ(carpeta_config(), t / "roaming" / "TORVENHOLD");
  EXPECT_TRUE(fs::is_directory(t / "roaming" / "TORVENHOLD"));
}

TEST_F(Lugares, RecursoJuntoALaImagen) {
  EXPECT_EQ(recurso("assets/fondo.png"), imagen_proceso().parent_path() / "assets" / "fondo.png");
}

}  // namespace
}  // namespace tvh
