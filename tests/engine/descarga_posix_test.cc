// Links planted where a download writes, which only POSIX tests can make freely:
// nothing outside the install folder is ever written through one.
#include <gtest/gtest.h>

#include "engine/trozos.h"
#include "platform/ficheros.h"
#include "tests/engine/descarga_fixture.h"

namespace tvh::prueba {
namespace {

using DescargaEnlaces = TiendaPrueba;

TEST_F(DescargaEnlaces, NingunaEscrituraSigueUnEnlacePlantado) {
  CarpetaTemporal fuera;
  const std::string datos = bytes_azar(3 * kTrozo, 20), otros = bytes_azar(2 * kTrozo, 21);
  const std::string ajeno(3 * kTrozo, 'v');
  Json g = publica("g.bin", datos, true);
  Json h = publica("h.bin", otros, true);
  // The game file itself a link to a file of the right size that needs repair, and
  // a link at the temporary of its chunk state.
  escribe(fuera / "victima", ajeno);
  fs::create_symlink(fuera / "victima", juego / "g.bin");
  escribe(fuera / "temporal", "intacto");
  fs::create_symlink(fuera / "temporal", juego / "g.bin.part.json.tmp");
  // A `.part` that is a link, with a state that claims its first chunk.
  escribe(fuera / "parcial", std::string(2 * kTrozo, 'w'));
  fs::create_symlink(fuera / "parcial", juego / "h.bin.part");
  escribe(juego / "h.bin.part.json", "[0]");
  // The hash cache's temporary.
  fs::create_directories(juego / ".tvh");
  escribe(fuera / "cache", "intacto");
  fs::create_symlink(fuera / "cache", juego / ".tvh" / "hashes.tmp");

  auto m = motor();
  m->descarga(indice(g));
  m->descarga(indice(h));
  m->guarda_cache();
  EXPECT_EQ(lee(juego / "g.bin"), datos);
  EXPECT_EQ(lee(juego / "h.bin"), otros);
  EXPECT_FALSE(fs::is_symlink(juego / "g.bin"));
  EXPECT_EQ(lee(fuera / "victima"), ajeno);
  EXPECT_EQ(lee(fuera / "temporal"), "intacto");
  EXPECT_EQ(lee(fuera / "parcial"), std::string(2 * kTrozo, 'w'));
  EXPECT_EQ(lee(fuera / "cache"), "intacto");
  EXPECT_TRUE(fs::is_regular_file(juego / ".tvh" / "hashes.json"));
  EXPECT_EQ(rangos("g.bin").size(), 3u) << "nothing read through the link counts";
}

}  // namespace
}  // namespace tvh::prueba
