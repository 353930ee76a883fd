// HTTPS with a test authority given through OpcionesHttp::ca_fichero. Only the
// Linux backend honours it: the Windows build trusts the system store alone.
#include <gtest/gtest.h>

#include <functional>

#include "platform/error.h"
#include "platform/http.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;
using prueba::ServidorPrueba;

std::string error_de(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(sin error)";
}

bool empieza(const std::string& s, const std::string& prefijo) { return s.rfind(prefijo, 0) == 0; }

TEST(HttpsTest, ConfiaEnLaAutoridadDadaYSoloEnEsa) {
  CarpetaTemporal carpeta;
  const auto certificados = prueba::genera_certificados(carpeta / "tls");
  const std::string datos = prueba::bytes_azar((std::size_t{2} << 20) + 3, 11);
  prueba::escribe(carpeta / "www/datos.bin", datos);
  ServidorPrueba servidor(carpeta / "www", certificados);
  ASSERT_TRUE(empieza(servidor.url(), "https://"));

  OpcionesHttp con_ca;
  con_ca.ca_fichero = certificados.ca.string();
  auto r = crea_cliente_http(con_ca)->get({servidor.url("datos.bin"), {}, 10});
  EXPECT_EQ(r->estado(), 200);
  EXPECT_EQ(lee_todo(*r), datos);

  std::string texto = error_de([&] { crea_cliente_http()->get({servidor.url("datos.bin"), {}, 10}); });
  EXPECT_TRUE(empieza(texto, "certificado no aceptado (") && texto.ends_with(")")) << texto;
  EXPECT_EQ(texto.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tvh
