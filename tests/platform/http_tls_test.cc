// HTTPS with a test authority given through OpcionesHttp::ca_fichero. Only the
// Linux backend honours it: the Windows build trusts the system store alone.
#include <gtest/gtest.h>

#include <functional>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_reglas.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;
using prueba::ServidorPrueba;
using prueba::error_de;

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

// The manifest names the launcher build and every file's digest: a plain hop after
// an HTTPS one would let anyone on that path choose them.
TEST(HttpsTest, NuncaBajaDeHttpsAHttp) {
  CarpetaTemporal carpeta;
  const auto certificados = prueba::genera_certificados(carpeta / "tls");
  prueba::escribe(carpeta / "www/datos.bin", "datos");
  ServidorPrueba seguro(carpeta / "www", certificados);
  ServidorPrueba plano(carpeta / "www");
  OpcionesHttp con_ca;
  con_ca.ca_fichero = certificados.ca.string();
  auto http = crea_cliente_http(con_ca);

  seguro.redirige("baja", plano.url("datos.bin"));
  EXPECT_EQ(error_de([&] { http->get({seguro.url("baja"), {}, 10}); }), kTextoRedireccionSinCifrar);
  // Up is fine, and down again after it is not.
  plano.redirige("sube", seguro.url("datos.bin"));
  auto r = http->get({plano.url("sube"), {}, 10});
  EXPECT_EQ(lee_todo(*r), "datos");
  plano.redirige("sube_y_baja", seguro.url("baja"));
  EXPECT_EQ(error_de([&] { http->get({plano.url("sube_y_baja"), {}, 10}); }), kTextoRedireccionSinCifrar);
  EXPECT_TRUE(plano.peticiones_de("datos.bin").empty()) << "the plain address is never asked";
  // Relative hops stay on HTTPS.
  seguro.redirige("relativa", "/datos.bin");
  EXPECT_EQ(lee_todo(*http->get({seguro.url("relativa"), {}, 10})), "datos");
}

// However the Location spells the plain address, what is judged is the address
// libcurl would request: none of these ever asks the plain server.
TEST(HttpsTest, NingunaGrafiaBajaAHttp) {
  CarpetaTemporal carpeta;
  const auto certificados = prueba::genera_certificados(carpeta / "tls");
  prueba::escribe(carpeta / "www/datos.bin", "datos");
  ServidorPrueba seguro(carpeta / "www", certificados);
  ServidorPrueba plano(carpeta / "www");
  OpcionesHttp con_ca;
  con_ca.ca_fichero = certificados.ca.string();
  auto http = crea_cliente_http(con_ca);
  const std::string hp = "127.0.0.1:" + std::to_string(plano.puerto()) + "/datos.bin";
  const std::string grafias[] = {
      "http:/" + hp, "http:///" + hp, "HTTP://" + hp, "hTtP://" + hp, "\thttp://" + hp, "  http://" + hp,
      "http://" + hp + "  ",
  };
  for (const std::string& g : grafias) {
    seguro.redirige("baja", g);
    EXPECT_EQ(error_de([&] { http->get({seguro.url("baja"), {}, 10}); }), kTextoRedireccionSinCifrar) << g;
  }
  // Scheme-relative keeps HTTPS: the plain server meets a TLS greeting, never a request.
  seguro.redirige("baja", "//" + hp);
  EXPECT_NE(error_de([&] { http->get({seguro.url("baja"), {}, 10}); }), "");
  EXPECT_TRUE(plano.peticiones_de("datos.bin").empty()) << "the plain address is never asked";
  // A one-slash https Location is followed, as libcurl reads it.
  seguro.redirige("sube", "https:/127.0.0.1:" + std::to_string(seguro.puerto()) + "/datos.bin");
  EXPECT_EQ(lee_todo(*http->get({seguro.url("sube"), {}, 10})), "datos");
}

}  // namespace
}  // namespace tvh
