// The connector's start as every platform does it, with tvh-hijo-prueba as the
// connector; what only Windows has (the command processor, its console, the
// system's texts) is in consola_win32_test.cc.
#include "platform/consola.h"

#include <gtest/gtest.h>

#include "platform/servicios.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

const fs::path kHijo = TVH_HIJO_PRUEBA;

// The command processor where there is one (Windows starts the line through it).
std::string comspec() {
  for (const auto& [k, v] : entorno_propio()) {
    if (k == "COMSPEC" || k == "ComSpec") return v;
  }
  return "C:\\Windows\\System32\\cmd.exe";
}

// The game never came: the command processor, the connector and what it started
// are ended together.
TEST(Consola, MataTerminaElConectorYLoQueArranco) {
  CarpetaTemporal t;
  const fs::path fichero_pid = t / "pid";
  OrdenConsola orden;
  orden.carpeta = t.ruta();
  orden.entorno = entorno_propio();
  orden.programa = kHijo;
  orden.argumentos = {"--nieto", "30000", "--apunta", fichero_pid.string(), "-", "30000"};
  orden.linea = "\"" + comspec() + "\" /d /s /c \"\"" + kHijo.string() + "\" --nieto 30000 --apunta \"" +
                fichero_pid.string() + "\" - 30000\"";
  auto proceso = inicia_consola(orden);
  std::string nieto;
  ASSERT_TRUE(prueba::espera_hasta([&] { return fs::exists(fichero_pid) && !(nieto = prueba::lee(fichero_pid)).empty(); }));
  ASSERT_NE(nieto, "?");
  EXPECT_FALSE(proceso->termino().has_value());
  proceso->mata();
  EXPECT_TRUE(prueba::espera_hasta([&] { return proceso->termino().has_value(); }));
  EXPECT_TRUE(prueba::espera_hasta([&] { return ejecuta(kHijo.string(), {"--vivo", nieto}, {}, 20.0).codigo == 1; }))
      << "the connector's own child is ended too";
  ejecuta(kHijo.string(), {"--mata", nieto}, {}, 20.0);
}

TEST(Consola, EntornoPropioSinLasEntradasDeUnidad) {
  auto e = entorno_propio();
  EXPECT_FALSE(e.empty());
  for (const auto& [k, v] : e) EXPECT_FALSE(k.empty() || k[0] == '=') << k << "=" << v;
}

}  // namespace
}  // namespace tvh
