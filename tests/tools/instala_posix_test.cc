// tvh-instala on a terminal (a pseudo-terminal through script(1)): one live line,
// rewritten in place, as the window's detail line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "platform/ficheros.h"
#include "platform/json.h"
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

// A pipe at --log holds nothing: the run goes on without that log, says so once on
// stderr, and ends as it would. Its console is escaped as the log is (a manifest's
// version with a line break and a terminal's colour code), and no address in it
// shows a mirror's password.
TEST(Instala, UnaTuberiaEnElRegistroNoLoDetieneYLaConsolaVaEscapada) {
  CarpetaTemporal t;
  escribe(t / "srv/files/_retail_/Wow.exe", "MZ");
  ResultadoProceso pub = ejecuta(TVH_PUBLICA,
                                 {"--carpeta", (t / "srv/files").string(), "--salida", (t / "srv/manifest.json").string(),
                                  "--base-url", "files/"},
                                 {}, 120);
  ASSERT_EQ(pub.codigo, 0) << pub.error;
  Json m = Json::parse(lee(t / "srv/manifest.json"));
  m["version"] = "1.0\nListo para jugar: version falsa\x1b[31m";
  escribe(t / "srv/manifest.json", m.dump());
  ServidorPrueba servidor(t / "srv");
  const std::string url = "http://jugador:clave-secreta@127.0.0.1:" + std::to_string(servidor.puerto()) + "/manifest.json";
  ASSERT_EQ(::mkfifo((t / "tuberia").c_str(), 0600), 0);
  ResultadoProceso r = ejecuta(TVH_INSTALA, {"--manifest", url, "--dir", (t / "juego").string(), "--log",
                                             (t / "tuberia").string()},
                               {}, 60);
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  EXPECT_EQ(lee(t / "juego/_retail_/Wow.exe"), "MZ");
  EXPECT_NE(r.salida.find("Listo para jugar: version del cliente 1.0\\u000aListo para jugar: version falsa\\u001b[31m\n"),
            std::string::npos)
      << r.salida;
  EXPECT_EQ(r.salida.find('\x1b'), std::string::npos);
  std::size_t avisos = 0;
  for (std::size_t i = r.error.find("sin registro en"); i != std::string::npos; i = r.error.find("sin registro en", i + 1))
    ++avisos;
  EXPECT_EQ(avisos, 1u) << r.error;
  EXPECT_NE(r.error.find("no es un archivo normal"), std::string::npos) << r.error;

  // Without --log the log lines are the console's own.
  r = ejecuta(TVH_INSTALA, {"--manifest", url, "--dir", (t / "juego").string()}, {}, 60);
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  EXPECT_NE(r.error.find("de http://127.0.0.1:"), std::string::npos) << r.error;
  EXPECT_EQ((r.salida + r.error).find("clave-secreta"), std::string::npos) << r.salida << r.error;
  EXPECT_EQ(r.error.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tvh::prueba
