// tvh-instala on a terminal (a pseudo-terminal through script(1)): one live line,
// rewritten in place, as the window's detail line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/ficheros.h"
#include "platform/servicios.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

TEST(Instala, EnUnTerminalUnaSolaLineaViva) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "sin script(1)";
  CarpetaTemporal t;
  escribe(t / "srv/files/_retail_/Data/data.000", bytes_azar(3 * 1048576 + 5, 3));
  escribe(t / "srv/files/_retail_/Wow.exe", "MZ");
  ResultadoProceso pub = ejecuta(TVH_PUBLICA,
                                 {"--carpeta", (t / "srv/files").string(), "--salida", (t / "srv/manifest.json").string(),
                                  "--trozo", "1048576", "--base-url", "files/"},
                                 {}, 120);
  ASSERT_EQ(pub.codigo, 0) << pub.error;
  ServidorPrueba servidor(t / "srv");
  // Slow enough for a few progress events.
  servidor.estanca("files/_retail_/Data/data.000", 1048575, 300);
  const std::string orden = std::string(TVH_INSTALA) + " --manifest " + servidor.url("manifest.json") + " --dir '" +
                            (t / "juego").string() + "' --log '" + (t / "instala.log").string() + "'";
  ResultadoProceso r = ejecuta("script", {"-qec", orden, "/dev/null"}, {}, 120);
  ASSERT_EQ(r.codigo, 0) << r.salida;
  // The terminal turns each "\n" into "\r\n"; a bare "\r" is the line rewritten.
  std::size_t reescrituras = 0;
  for (std::size_t i = 0; i + 1 < r.salida.size(); ++i) {
    if (r.salida[i] == '\r' && r.salida[i + 1] != '\n') ++reescrituras;
  }
  EXPECT_GE(reescrituras, 2u) << r.salida;
  EXPECT_NE(r.salida.find(" de "), std::string::npos) << r.salida;
  EXPECT_EQ(r.salida.find("descargando"), std::string::npos) << "no per-file lines on a terminal\n" << r.salida;
  EXPECT_NE(r.salida.find("Listo para jugar"), std::string::npos) << r.salida;
}

}  // namespace
}  // namespace tvh::prueba
