// One install's sequence, as the window and tvh-instala run it.
#include <gtest/gtest.h>

#include "engine/instalacion.h"
#include "tests/engine/descarga_fixture.h"

namespace tvh::prueba {
namespace {

TEST(Instalacion, CadaComprobacionDecideElPaso) {
  using P = Instalacion::Paso;
  Instalacion i;
  EXPECT_EQ(i.comprobado(0), P::listo);
  EXPECT_EQ(i.comprobado(3), P::descargar) << "the first check never counts";
  EXPECT_EQ(i.comprobado(3), P::descargar) << "nor one that follows no download";
  for (int vez = 1; vez <= kDescargasRepetidas; ++vez) {
    i.descargado();
    EXPECT_EQ(i.comprobado(1), P::descargar) << vez;
    EXPECT_EQ(i.sin_verificar(), vez);
  }
  // A paused or failed download: the check after it does not count.
  i.descargado();
  i.interrumpida();
  EXPECT_EQ(i.comprobado(1), P::descargar);
  i.descargado();
  EXPECT_EQ(i.comprobado(1), P::rendirse);
  // A clean check starts the count again.
  EXPECT_EQ(i.comprobado(0), P::listo);
  EXPECT_EQ(i.sin_verificar(), 0);
  i.descargado();
  EXPECT_EQ(i.comprobado(1), P::descargar);
}

using Instala = TiendaPrueba;

TEST_F(Instala, ComprobarDescargarYComprobar) {
  publica("a.bin", "contenido a", false);
  publica("Data/b.bin", bytes_azar(3 * kTrozo + 5, 2), true);
  int motores = 0, antes = 0;
  const std::vector<std::uint32_t> faltan = instala({[&] { ++motores; return motor(); },
                                            [&](const std::vector<std::uint32_t>& f) {
                                              ++antes;
                                              EXPECT_EQ(f.size(), 2u);
                                            },
                                            {}},
                                           false);
  EXPECT_TRUE(faltan.empty());
  EXPECT_EQ(motores, 3) << "check, download, check";
  EXPECT_EQ(antes, 1);
  EXPECT_EQ(lee(juego / "a.bin"), "contenido a");
  EXPECT_EQ(instala({[&] { return motor(); }, {}, {}}, true).size(), 0u) << "a full check of a sound install";
}

// A file taken away each time it lands (a scanner, say) is fetched three times
// in all, then given up on.
TEST_F(Instala, LoQueNuncaVerificaSeDejaTrasDosRepeticiones) {
  publica("a.bin", "contenido a", false);
  publica("b.bin", "contenido b", false);
  int motores = 0;
  const std::vector<std::uint32_t> faltan = instala({[&] {
                                              // Every other engine after the first is a check after a download.
                                              if (motores++ % 2 == 0 && motores > 1) fs::remove(juego / "b.bin");
                                              return motor();
                                            },
                                            {}, {}},
                                           false);
  ASSERT_EQ(faltan.size(), 1u);
  EXPECT_EQ(manifest["files"][faltan[0]]["path"], "b.bin");
  EXPECT_EQ(servidor.peticiones_de("b.bin").size(), 1u + kDescargasRepetidas);
  EXPECT_EQ(servidor.peticiones_de("a.bin").size(), 1u);
}

}  // namespace
}  // namespace tvh::prueba
