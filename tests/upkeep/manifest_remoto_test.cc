// Fetching the manifest at start, without a controller: a real client against the
// loopback store.
#include <gtest/gtest.h>

#include "comun/ajustes.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"
#include "upkeep/manifest_remoto.h"

namespace tvh::prueba {
namespace {

TEST(ManifestRemoto, OrdenDeDirecciones) {
  const std::vector<std::string> propia{"https://propio/m.json"};
  const std::vector<std::string> de_serie(MANIFEST_URLS.begin(), MANIFEST_URLS.end());
  EXPECT_EQ(urls_manifest(std::string("http://orden/m.json"), "https://propio/m.json"),
            (std::vector<std::string>{"http://orden/m.json"}))
      << "--manifest wins";
  EXPECT_EQ(urls_manifest(std::nullopt, "https://propio/m.json"), propia);
  EXPECT_EQ(urls_manifest(std::nullopt, ""), de_serie);
  EXPECT_EQ(de_serie, (std::vector<std::string>{"https://descargas.torvenhold.example/manifest.json"}));
}

TEST(ManifestRemoto, CuerposAceptadosYRechazados) {
  struct Caso {
    std::string cuerpo;
    std::string esperado;  // "manifest", or the start of the manifest_error text
  };
  const Caso casos[] = {
      {"\xEF\xBB\xBF{\"version\": \"1\", \"files\": []}", "manifest"},
      {"[1, 2]", "manifest no valido: no es un objeto JSON"},
      {"\"texto\"", "manifest no valido: no es un objeto JSON"},
      {"{roto", "manifest no valido: documento JSON no válido ([json.exception.parse_error."},
      {"{\"files\": {}}", "el manifest no trae la lista de ficheros"},
      {"{\"version\": \"1\"}", "el manifest no trae la lista de ficheros"},
  };
  CarpetaTemporal tienda;
  ServidorPrueba servidor(tienda.ruta());
  std::unique_ptr<ClienteHttp> http = crea_cliente_http();
  for (const Caso& c : casos) {
    escribe(tienda / "m.json", c.cuerpo);
    ColaEventos cola;
    busca_manifest(*http, {servidor.url("m.json")}, cola);
    auto ev = cola.toma_todos();
    ASSERT_EQ(ev.size(), 1u) << c.cuerpo;
    if (c.esperado == "manifest") {
      EXPECT_EQ(ev[0].tipo, "manifest") << c.cuerpo;
      EXPECT_EQ(ev[0].texto(1), servidor.url("m.json"));
    } else {
      ASSERT_EQ(ev[0].tipo, "manifest_error") << c.cuerpo;
      EXPECT_EQ(ev[0].texto(0).rfind(c.esperado, 0), 0u) << ev[0].texto(0);
    }
  }
  auto p = servidor.peticiones_de("m.json");
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].user_agent, "TORVENHOLD-Launcher/1.1.2");
}

TEST(ManifestRemoto, PasaALaSiguienteDireccionYRecuerdaElUltimoFallo) {
  CarpetaTemporal tienda;
  ServidorPrueba servidor(tienda.ruta());
  std::unique_ptr<ClienteHttp> http = crea_cliente_http();
  escribe(tienda / "bueno.json", "{\"files\": []}");
  escribe(tienda / "sin-lista.json", "{}");
  ColaEventos cola;
  busca_manifest(*http, {servidor.url("no-existe.json"), servidor.url("bueno.json")}, cola);
  auto ev = cola.toma_todos();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].tipo, "manifest");
  EXPECT_EQ(ev[0].texto(1), servidor.url("bueno.json"));
  // An object without a file list is skipped without replacing the reason.
  busca_manifest(*http, {servidor.url("no-existe.json"), servidor.url("sin-lista.json")}, cola);
  ev = cola.toma_todos();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].tipo, "manifest_error");
  EXPECT_NE(ev[0].texto(0).find("404"), std::string::npos) << ev[0].texto(0);
}

}  // namespace
}  // namespace tvh::prueba
