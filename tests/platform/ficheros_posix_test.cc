// Real refusals from the file system, as the player reads them (only causes that
// a test run as root still meets: root passes every permission check), and what
// only POSIX shows freely: symbolic links, and names that differ in case only.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

TEST(FicherosPosix, CadaNegativaDelSistemaEnEspanol) {
  CarpetaTemporal t;
  prueba::escribe(t / "fichero", "abc");
  prueba::escribe(t / "llena" / "dentro", "x");
  fs::create_directory(t / "vacia");
  // Common file systems limit one name to 255 bytes, so 300 gives ENAMETOOLONG whatever the
  // folder.
  const fs::path largo = t / std::string(300, 'n');
  struct Caso {
    const char* nombre;
    std::function<void()> haz;
    std::string que;  // the operation and the path, as the text starts
    int e;
  };
  // Each row sets up a state the kernel itself refuses, whoever asks. A file can't be a parent
  // folder (ENOTDIR), a folder can't be opened for writing or replaced by a file (EISDIR), and a
  // folder can replace another only if that one is empty (ENOTEMPTY).
  const Caso casos[] = {
      {"falta", [&] { Fichero(t / "falta", Fichero::Modo::leer); },
       "abrir '" + utf8_de_ruta(t / "falta") + "'", ENOENT},
      {"bajo un fichero", [&] { Fichero(t / "fichero" / "x", Fichero::Modo::crear); },
       "abrir '" + utf8_de_ruta(t / "fichero" / "x") + "'", ENOTDIR},
      {"nombre de 300", [&] { Fichero(largo, Fichero::Modo::crear); }, "abrir '" + utf8_de_ruta(largo) + "'",
       ENAMETOOLONG},
      {"carpeta para escribir", [&] { Fichero(t / "vacia", Fichero::Modo::leer_escribir); },
       "abrir '" + utf8_de_ruta(t / "vacia") + "'", EISDIR},
      {"renombra lo que falta", [&] { reemplaza(t / "falta", t / "otro"); },
       "renombrar '" + utf8_de_ruta(t / "falta") + "'", ENOENT},
      {"fichero sobre carpeta", [&] { reemplaza(t / "fichero", t / "vacia"); },
       "renombrar '" + utf8_de_ruta(t / "fichero") + "'", EISDIR},
      {"carpeta sobre carpeta llena", [&] { reemplaza(t / "vacia", t / "llena"); },
       "renombrar '" + utf8_de_ruta(t / "vacia") + "'", ENOTEMPTY},
      {"carpeta bajo un fichero", [&] { crea_carpetas(t / "fichero" / "sub"); },
       "crear la carpeta '" + utf8_de_ruta(t / "fichero" / "sub") + "'", ENOTDIR},
      {"atributos de lo que falta", [&] { atributos(t / "falta"); },
       "leer los atributos de '" + utf8_de_ruta(t / "falta") + "'", ENOENT},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    try {
      c.haz();
      ADD_FAILURE() << "no falló";
    } catch (const ErrorAcceso& e) {
      // Handlers are tried in order, so this one comes before the general Error, which would
      // otherwise hide a failure wrongly classed as a refusal.
      ADD_FAILURE() << "not a refusal of access: " << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "no se pudo " + c.que + ": " + texto_codigo(std::error_code(c.e, std::generic_category())));
      // The expected text above comes from texto_codigo itself, so the C library's message is
      // looked for separately.
      EXPECT_NE(std::string(e.what()).find(std::string(" (") + std::strerror(c.e) + ")"), std::string::npos);
    }
  }
}

TEST(FicherosPosix, RutaRealSigueLosEnlaces) {
  CarpetaTemporal t, fuera;
  prueba::escribe(fuera / "carpeta" / "f", "x");
  fs::create_symlink(fuera / "carpeta" / "f", t / "enlace");
  fs::create_directory_symlink(fuera / "carpeta", t / "Data");
  // A link to nothing has no real path, so it must give nullopt and not the path of the link.
  fs::create_symlink(t / "no-existe", t / "roto");
  const std::optional<fs::path> f = ruta_real(fuera / "carpeta" / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(ruta_real(t / "enlace"), f);
  EXPECT_EQ(ruta_real(t / "Data" / "f"), f);
  EXPECT_EQ(ruta_real(t / "roto"), std::nullopt);
  // The file can be reached as t/Data/f, yet its real path lies in the other folder. Comparing
  // real paths on both sides is what reveals that.
  EXPECT_FALSE(esta_dentro(*f, *ruta_real(t.ruta())));
}

// Whatever stands in the place of a fresh file goes first, a link as itself; an
// existing file opened to be written is never reached through a link; a read
// never waits on a pipe.
TEST(FicherosPosix, NingunaEscrituraSigueUnEnlace) {
  CarpetaTemporal t, fuera;
  prueba::escribe(fuera / "victima", "intacta");
  fs::create_symlink(fuera / "victima", t / "nuevo");
  // The link is replaced by a regular file, so the text lands in the folder and its former target
  // keeps its content.
  escribe_fichero(t / "nuevo", "propio");
  EXPECT_EQ(prueba::lee(fuera / "victima"), "intacta");
  EXPECT_FALSE(fs::is_symlink(t / "nuevo"));
  EXPECT_EQ(prueba::lee(t / "nuevo"), "propio");

  fs::create_symlink(fuera / "victima", t / "parcial");
  // On the same link the two lookups differ: atributos_propios judges the link itself and gives
  // nothing, while atributos_fichero follows it to the file.
  EXPECT_FALSE(atributos_propios(t / "parcial"));
  EXPECT_TRUE(atributos_fichero(t / "parcial"));
  EXPECT_EQ(tipo_de(t / "parcial"), Tipo::enlace);
  try {
    Fichero f(t / "parcial", Fichero::Modo::leer_escribir);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "no se pudo abrir '" + utf8_de_ruta(t / "parcial") + "': no es un archivo normal");
  }
  fs::create_symlink(fuera / "victima", t / "log");
  // Appending goes to an existing file, so a link in its place is refused and not replaced. The
  // check after it covers this attempt and the open before it.
  EXPECT_THROW(anade_fichero(t / "log", "linea"), Error);
  EXPECT_EQ(prueba::lee(fuera / "victima"), "intacta");

  // Opening a pipe to read normally waits for a writer. None ever comes here, so a blocking open
  // would hang the test.
  ASSERT_EQ(::mkfifo((t / "tubo").c_str(), 0600), 0);
  EXPECT_THROW(lee_fichero(t / "tubo"), Error);
  EXPECT_EQ(tipo_de(t / "tubo"), Tipo::otro);

  // Removal and walks never go through a link to a folder.
  prueba::escribe(fuera / "carpeta" / "f", "ajeno");
  prueba::escribe(t / "c" / "propio", "x");
  fs::create_directory_symlink(fuera / "carpeta", t / "c" / "enlace");
  std::vector<std::string> vistos;
  // The walk reports the link but doesn't enter it; otherwise "enlace/f" would be a third entry.
  recorre_carpeta(t / "c", [&](std::string_view rel, Tipo tipo) {
    vistos.push_back(std::string(rel) + (tipo == Tipo::enlace ? " (enlace)" : ""));
  });
  std::sort(vistos.begin(), vistos.end());
  EXPECT_EQ(vistos, (std::vector<std::string>{"enlace (enlace)", "propio"}));
  // Removal takes away the link itself, and the file behind it must survive.
  EXPECT_TRUE(borra_todo(t / "c"));
  EXPECT_EQ(prueba::lee(fuera / "carpeta" / "f"), "ajeno");
}

TEST(FicherosPosix, DentroDistingueMayusculas) {
  // The match has to end at a separator: "/juegos/x" begins with "/juego" but goes on with an 's'.
  // A trailing slash changes nothing, the root already ends in one, and a folder is not inside
  // itself.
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
