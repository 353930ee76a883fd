// The connector's command line run as the launcher runs it on Windows: through the
// command processor, in a hidden console of its own, with tvh-hijo-prueba as the
// connector.
#include "platform/consola.h"

#include <gtest/gtest.h>


#include "platform/servicios.h"
#include "tests/soporte/informe_hijo.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

const fs::path kHijo = TVH_HIJO_PRUEBA;

fs::path ruta_de_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The line game/juego.cc gives the command processor for the connector.
std::string linea_conector(const std::string& comspec, const std::string& exe, const std::string& host,
                           const std::string& log) {
  return "\"" + comspec + "\" /d /s /c \"\"" + exe + "\" --portal " + host + " > \"" + log + "\" 2>&1\"";
}

std::string comspec() {
  for (const auto& [k, v] : entorno_propio()) {
    if (k == "COMSPEC" || k == "ComSpec") return v;
  }
  return "C:\\Windows\\System32\\cmd.exe";
}

TEST(Consola, ConectorPorElProcesadorDeOrdenesEnConsolaOculta) {
  CarpetaTemporal t;
  const fs::path carpeta = t / "juego con espacios";
  fs::create_directories(carpeta);
  const fs::path log = t / "registro" / "conector.log";
  fs::create_directories(log.parent_path());
  struct Caso {
    std::string host;  // the rest of the line after --portal, as the player's address would go
    int codigo;
    std::vector<std::string> argumentos;
  };
  const Caso casos[] = {
      {"logon.torvenhold.example - 0 uno", 0, {"uno"}},
      {"logon.torvenhold.example --codigo 5 - 0", 5, {}},
  };
  for (const Caso& c : casos) {
    OrdenConsola orden;
    orden.carpeta = carpeta;
    orden.entorno = {{"TVH_SOLO", "esto"}, {"SystemRoot", "C:\\windows"}};
    orden.linea = linea_conector(comspec(), kHijo.string(), c.host, log.string());
    auto proceso = inicia_consola(orden);
    std::optional<int> codigo;
    ASSERT_TRUE(prueba::espera_hasta([&] { return (codigo = proceso->termino()).has_value(); })) << orden.linea;
    EXPECT_EQ(*codigo, c.codigo) << orden.linea;
    auto informe = prueba::lee_informe(prueba::lee(log));
    EXPECT_EQ(prueba::uno(informe, "portal"), "logon.torvenhold.example") << orden.linea;
    EXPECT_EQ(prueba::todos(informe, "arg"), c.argumentos);
    EXPECT_TRUE(fs::equivalent(ruta_de_utf8(prueba::uno(informe, "cwd")), carpeta)) << prueba::uno(informe, "cwd");
    EXPECT_EQ(prueba::variables(informe, "TVH_SOLO", true), std::vector<std::string>{"esto"});
    EXPECT_TRUE(prueba::variables(informe, "PATH", true).empty()) << "only the given environment";
    EXPECT_EQ(proceso->termino(), codigo) << "asked again";
  }
}


TEST(Consola, FallaConElTextoDelSistema) {
  OrdenConsola orden;
  orden.linea = "\"C:\\no\\existe\\tvh-conector.exe\" --portal x";
  try {
    inicia_consola(orden);
    FAIL() << "started";
  } catch (const std::exception& e) {
    // File or path not found, depending on the system's version.
    const std::string texto = e.what();
    EXPECT_TRUE(texto.ends_with("código 2)") || texto.ends_with("código 3)")) << texto;
    EXPECT_EQ(texto.find('\n'), std::string::npos) << texto;
  }
}


TEST(Consola, ProcesoEnMarchaPorNombreSinMayusculas) {
  CarpetaTemporal t;
  const fs::path fichero_pid = t / "pid";
  // A grandchild that stays up until this test ends it, whatever the machine's load.
  lanza_separado(kHijo, {"--nieto", "20000", "--apunta", fichero_pid.string(), "-", "0"}, t.ruta());
  std::string pid;
  ASSERT_TRUE(prueba::espera_hasta([&] { return fs::exists(fichero_pid) && !(pid = prueba::lee(fichero_pid)).empty(); }));
  ASSERT_NE(pid, "?");
  for (const std::string nombre : {"tvh-hijo-prueba.exe", "TVH-Hijo-Prueba.EXE"}) EXPECT_TRUE(proceso_en_marcha(nombre)) << nombre;
  EXPECT_FALSE(proceso_en_marcha("tvh-no-existe-nunca.exe"));
  EXPECT_FALSE(proceso_en_marcha(""));
  ejecuta(kHijo.string(), {"--mata", pid}, {}, 20.0);
  EXPECT_TRUE(prueba::espera_hasta([&] { return ejecuta(kHijo.string(), {"--vivo", pid}, {}, 20.0).codigo == 1; }));
}


}  // namespace
}  // namespace tvh
