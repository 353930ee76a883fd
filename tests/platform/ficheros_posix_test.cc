// What only POSIX shows freely: symbolic links, and names that differ in case only.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "platform/ficheros.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

TEST(FicherosPosix, RutaRealSigueLosEnlaces) {
  CarpetaTemporal t, fuera;
  prueba::escribe(fuera / "carpeta" / "f", "x");
  fs::create_symlink(fuera / "carpeta" / "f", t / "enlace");
  fs::create_directory_symlink(fuera / "carpeta", t / "Data");
  fs::create_symlink(t / "no-existe", t / "roto");
  const std::optional<fs::path> f = ruta_real(fuera / "carpeta" / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(ruta_real(t / "enlace"), f);
  EXPECT_EQ(ruta_real(t / "Data" / "f"), f);
  EXPECT_EQ(ruta_real(t / "roto"), std::nullopt);
  EXPECT_FALSE(esta_dentro(*f, *ruta_real(t.ruta())));
}

TEST(FicherosPosix, DentroDistingueMayusculas) {
  const std::tuple<const char*, const char*, bool> casos[] = {
      {"/juego/Data/x", "/juego", true},
      {"/juego/Data/x", "/juego/", true},
      {"/x", "/", true},
      {"/Juego/x", "/juego", false},
      {"/juegos/x", "/juego", false},
      {"/juego", "/juego", false},
  };
  for (const auto& [p, carpeta, dentro] : casos) EXPECT_EQ(esta_dentro(p, carpeta), dentro) << p << " " << carpeta;
}

}  // namespace
}  // namespace tvh
