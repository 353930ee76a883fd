// The install folder's checks before it is kept.
#include "comun/carpeta_juego.h"

#include <gtest/gtest.h>

#include "platform/ficheros.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

TEST(CarpetaJuego, AbsolutaSinPuntosNiSeparadorFinal) {
  CarpetaTemporal t;
  prueba::EnCarpeta aqui(t.ruta());
  EXPECT_EQ(carpeta_absoluta("juego"), fs::current_path() / "juego");
  EXPECT_EQ(carpeta_absoluta("a/../b/./juego/"), fs::current_path() / "b" / "juego");
  EXPECT_EQ(carpeta_absoluta(utf8_de_ruta(t / "x")), t / "x");
}

// The connector lies at "<carpeta>\_retail_\Burralis Game Launcher.exe", and the
// command processor that starts it takes 259 characters at most.
TEST(CarpetaJuego, LargaDeMasParaAbrirElJuego) {
  EXPECT_EQ(largo_maximo_carpeta(), 259u - 36u);
  const std::string base = "C:\\" + std::string(largo_maximo_carpeta() - 3, 'x');
  EXPECT_FALSE(carpeta_demasiado_larga(ruta_de_utf8(base)));
  std::optional<std::string> r = carpeta_demasiado_larga(ruta_de_utf8(base + "y"));
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("tiene 224 caracteres y el juego admite 223"), std::string::npos) << *r;
  // Counted as Windows counts: a letter beyond U+FFFF takes two units, an accented
  // one a single unit whatever its UTF-8 bytes.
  EXPECT_FALSE(carpeta_demasiado_larga(ruta_de_utf8("C:\\" + std::string(largo_maximo_carpeta() - 4, 'x') + "\xC3\xB1")));
  EXPECT_TRUE(carpeta_demasiado_larga(ruta_de_utf8("C:\\" + std::string(largo_maximo_carpeta() - 4, 'x') +
                                                   "\xF0\x9F\x8E\xAE")));
}

TEST(CarpetaJuego, ArchivosDeProgramaYOneDrive) {
  CarpetaTemporal t;
  const std::map<std::string, std::string> entorno = {
      {"ProgramFiles", utf8_de_ruta(t / "Program Files")},
      {"programfiles(x86)", utf8_de_ruta(t / "Program Files (x86)")},
      {"OneDriveCommercial", utf8_de_ruta(t / "OneDrive - Empresa")},
      {"OneDrive", ""},
  };
  const std::pair<fs::path, AvisoCarpeta> casos[] = {
      {t / "Program Files" / "TORVENHOLD", AvisoCarpeta::archivos_de_programa},
      {t / "Program Files", AvisoCarpeta::archivos_de_programa},
      {t / "Program Files (x86)" / "Juegos" / "TORVENHOLD", AvisoCarpeta::archivos_de_programa},
      {t / "OneDrive - Empresa" / "TORVENHOLD", AvisoCarpeta::onedrive},
      {t / "Program Files Juegos", AvisoCarpeta::ninguno},
      {t / "Juegos", AvisoCarpeta::ninguno},
  };
  for (const auto& [carpeta, aviso] : casos) EXPECT_EQ(aviso_carpeta(carpeta, entorno), aviso) << carpeta;
  EXPECT_EQ(aviso_carpeta(t / "Juegos", {}), AvisoCarpeta::ninguno);
  EXPECT_NE(pregunta_aviso(AvisoCarpeta::onedrive, "C:\\x").find("\n\n\xC2\xBFUsarla de todos modos?"),
            std::string::npos);
  EXPECT_EQ(pregunta_aviso(AvisoCarpeta::ninguno, "C:\\x"), "");
}

TEST(CarpetaJuego, PruebaDeEscrituraSinDejarRastro) {
  CarpetaTemporal t;
  // A folder still to be made: made for the probe, then taken away with its parents.
  EXPECT_EQ(prueba_escritura(t / "nueva" / "TORVENHOLD"), std::nullopt);
  EXPECT_FALSE(fs::exists(t / "nueva"));
  // An existing one keeps what it had, and nothing more.
  prueba::escribe(t / "juego" / "Wow.exe", "MZ");
  EXPECT_EQ(prueba_escritura(t / "juego"), std::nullopt);
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "juego"), fs::directory_iterator()), 1);
  // A file where a folder must go: why, with the path.
  prueba::escribe(t / "fichero", "x");
  std::optional<std::string> r = prueba_escritura(t / "fichero" / "juego");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("fichero"), std::string::npos) << *r;
  EXPECT_TRUE(fs::is_regular_file(t / "fichero"));
}

}  // namespace
}  // namespace tvh
