// Links in the install folder, which only POSIX tests can make without privileges.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/ficheros.h"
#include "tests/engine/comprobar_fixture.h"

namespace tvh {
namespace {

using ComprobarEnlaces = prueba::CarpetaYManifest;

// One rule for links inside the install folder: a folder link is followed by the
// deletions of `borrar` as by every other step (players move Data to another disk
// and the client stays the client); a name that is itself a link goes as a link,
// and what it points to stays. A listed file reached by another name through such
// a link is still spared.
TEST_F(ComprobarEnlaces, BorrarSigueLasCarpetasEnlazadasComoTodo) {
  prueba::CarpetaTemporal fuera;
  prueba::escribe(fuera / "suelto.dll", "ajeno");
  prueba::escribe(fuera / "carpeta" / "viejo.mpq", "obsoleto");
  prueba::escribe(fuera / "carpeta" / "a.mpq", "listado");
  prueba::escribe(t / "propio.dll", "propio");
  fs::create_symlink(fuera / "suelto.dll", t / "enlace.dll");
  fs::create_directories(t / "_retail_");
  fs::create_directory_symlink(fuera / "carpeta", t / "_retail_" / "Data");
  fs::create_directory_symlink(fuera / "carpeta", t / "Otro");
  fichero("_retail_/Data/a.mpq", "listado", false);
  prueba::escribe(t / "viejo.dll", "x");
  m["borrar"] = Json::array({"enlace.dll", "_retail_/Data/viejo.mpq", "viejo.dll", "Otro/a.mpq"});
  EXPECT_TRUE(motor()->comprobar(false).empty());
  EXPECT_EQ(prueba::lee(fuera / "suelto.dll"), "ajeno");
  EXPECT_FALSE(fs::is_symlink(t / "enlace.dll"));
  EXPECT_FALSE(fs::exists(fuera / "carpeta" / "viejo.mpq"));
  EXPECT_EQ(prueba::lee(fuera / "carpeta" / "a.mpq"), "listado");
  EXPECT_FALSE(fs::exists(t / "viejo.dll"));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "no se borra 'Otro/a.mpq': es el archivo '_retail_/Data/a.mpq' de la lista del manifest"}));
}

TEST_F(ComprobarEnlaces, BorrarSiLaCarpetaDeInstalacionEsUnEnlace) {
  prueba::CarpetaTemporal otra;
  fs::create_directory_symlink(t.ruta(), otra / "juego");
  prueba::escribe(t / "viejo.dll", "x");
  prueba::escribe(t / "real.dll", "se queda");
  fs::create_symlink(t / "real.dll", t / "alias.dll");  // a link within the folder: only the link goes
  m["borrar"] = Json::array({"viejo.dll", "alias.dll"});
  EXPECT_TRUE(motor_en(otra / "juego")->comprobar(false).empty());
  EXPECT_FALSE(fs::exists(t / "viejo.dll"));
  EXPECT_FALSE(fs::is_symlink(t / "alias.dll"));
  EXPECT_EQ(prueba::lee(t / "real.dll"), "se queda");
  EXPECT_TRUE(logs.empty());
}

// Players move Data to another drive through a link; the check of `files` follows it.
TEST_F(ComprobarEnlaces, LosArchivosSeSiguenAunqueEstenFuera) {
  prueba::CarpetaTemporal otro_disco;
  fichero("Data/a.mpq", "contenido", false);
  prueba::escribe(otro_disco / "a.mpq", "contenido");
  fs::create_directory_symlink(otro_disco.ruta(), t / "Data");
  EXPECT_TRUE(motor()->comprobar(false).empty());
  EXPECT_TRUE(logs.empty());
}

// A name in `borrar` that leads to a listed file (here a link to it) is that file.
TEST_F(ComprobarEnlaces, BorrarNoBorraUnAliasDeUnArchivoDeLaLista) {
  fichero("Data/real.mpq", "del cliente");
  fs::create_symlink(t / "Data" / "real.mpq", t / "alias.mpq");
  prueba::escribe(t / "viejo.mpq", "x");
  m["borrar"] = Json::array({"alias.mpq", "viejo.mpq"});
  EXPECT_TRUE(motor()->comprobar(false).empty());
  EXPECT_TRUE(fs::is_symlink(t / "alias.mpq"));
  EXPECT_FALSE(fs::exists(t / "viejo.mpq"));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "no se borra 'alias.mpq': es el archivo 'Data/real.mpq' de la lista del manifest"}));
}

// A cache that is a pipe would block the start for ever; one that is a device
// would fill the memory. Both are passed over with a line, and replaced.
TEST_F(ComprobarEnlaces, CacheQueNoEsUnArchivoNoBloqueaNiLlenaLaMemoria) {
  fichero("a", "aaa");
  fs::create_directories(t / ".tvh");
  const fs::path cache = t / ".tvh" / "hashes.json";
  for (int caso = 0; caso < 2; ++caso) {
    fs::remove(cache);
    if (caso == 0) {
      ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", cache);
    }
    logs.clear();
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_TRUE(motor()->comprobar(false).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], "cache de hashes ilegible, se vuelve a calcular: no se pudo abrir '" + utf8_de_ruta(cache) +
                           "': no es un archivo normal");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache))) << caso;
  }
}

}  // namespace
}  // namespace tvh
