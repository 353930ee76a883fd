// Links planted where a download writes, which only POSIX tests can make freely:
// nothing outside the install folder is ever written through one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine/trozos.h"
#include "platform/error.h"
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
  m->descargar({indice(g)});
  m->descargar({indice(h)});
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

// One rule for links inside the install folder: a folder moved to another place
// behind a link is followed by shape changes too, as by every read and write.
// What stands in the way there is put aside in the install folder; on another
// disk, where no rename can take it, the download stops and says what to do.
TEST_F(DescargaEnlaces, LasCarpetasEnlazadasSeSiguenAlCambiarDeForma) {
  CarpetaTemporal fuera;
  const std::string x = bytes_azar(4000, 22);
  Json e = publica("_retail_/Data/Foo/x.bin", x, false);
  escribe(fuera / "Data" / "Foo", "del jugador");
  fs::create_directories(juego / "_retail_");
  fs::create_directory_symlink(fuera / "Data", juego / "_retail_" / "Data");
  motor()->descargar({indice(e)});
  EXPECT_EQ(lee(fuera / "Data" / "Foo" / "x.bin"), x);
  std::vector<fs::path> aparte;
  for (const auto& d : fs::directory_iterator(juego / ".tvh" / "apartado")) aparte.push_back(d.path());
  ASSERT_EQ(aparte.size(), 1u);
  EXPECT_EQ(lee(aparte[0] / "_retail_" / "Data" / "Foo"), "del jugador");

  // Another disk (a memory file system here).
  char plantilla[] = "/dev/shm/tvh-disco-XXXXXX";
  ASSERT_NE(::mkdtemp(plantilla), nullptr);
  const fs::path disco = plantilla;
  struct stat a {}, b {};
  ::stat(disco.c_str(), &a);
  ::stat(juego.ruta().c_str(), &b);
  if (a.st_dev != b.st_dev) {
    Json f = publica("_retail_/Otro/Bar/y.bin", x, false);
    escribe(disco / "Bar", "también del jugador");
    fs::create_directory_symlink(disco, juego / "_retail_" / "Otro");
    try {
      motor()->descargar({indice(f)});
      ADD_FAILURE();
    } catch (const Error& err) {
      const std::string t = err.what();
      EXPECT_EQ(t.rfind("no se puede apartar '_retail_/Otro/Bar' a .tvh/apartado/", 0), 0u) << t;
      EXPECT_NE(t.find(": está en otro disco, tras un enlace de la carpeta de instalación; muévelo tú a otro sitio "
                       "y vuelve a intentarlo"),
                std::string::npos)
          << t;
    }
    EXPECT_EQ(lee(disco / "Bar"), "también del jugador");
  }
  fs::remove_all(disco);
}

// Links and other non-files at the launcher's own names go as themselves (a
// dangling link at the lock, a pipe at a `.part`): nothing is ever followed, and
// the run goes on.
TEST_F(DescargaEnlaces, EnlacesEnNombresDelLanzadorSeQuitan) {
  CarpetaTemporal fuera;
  const std::string g = bytes_azar(2 * kTrozo + 1, 23), h = bytes_azar(700, 24);
  Json eg = publica("g.bin", g, true);
  Json eh = publica("h.bin", h, false);
  fs::create_directories(juego / ".tvh");
  fs::create_symlink(fuera / "no-existe", juego / ".tvh" / "cerrojo");
  escribe(fuera / "cache", "intacto");
  fs::create_symlink(fuera / "cache", juego / ".tvh" / "hashes.json");
  ASSERT_EQ(::mkfifo((juego / "h.bin.part").c_str(), 0600), 0);
  fs::create_directory_symlink(fuera.ruta(), juego / "g.bin.part.json");
  motor()->descargar({indice(eg), indice(eh)});
  EXPECT_EQ(lee(juego / "g.bin"), g);
  EXPECT_EQ(lee(juego / "h.bin"), h);
  EXPECT_EQ(lee(fuera / "cache"), "intacto");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(juego / ".tvh" / "cerrojo")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(juego / ".tvh" / "hashes.json")));
  const std::vector<std::string> l = lineas_log();
  for (const char* dicho : {"se quita '.tvh/cerrojo': un enlace tenía el nombre de un archivo del lanzador",
                            "se quita '.tvh/hashes.json': un enlace tenía el nombre de un archivo del lanzador",
                            "se quita 'h.bin.part': algo que no es un archivo tenía el nombre de un archivo del lanzador",
                            "se quita 'g.bin.part.json': un enlace tenía el nombre de un archivo del lanzador"}) {
    EXPECT_NE(std::find(l.begin(), l.end(), dicho), l.end()) << dicho;
  }
}

}  // namespace
}  // namespace tvh::prueba
