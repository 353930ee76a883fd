// The manifest as the operator's nginx serves it (docs/servers/origin.conf as
// written): asked for compressed, kept beside the settings, and asked for again
// with its validators, so that an unchanged one costs a 304 and no body.
#include <gtest/gtest.h>

#include <string>

#include "engine/manifest.h"
#include "platform/ficheros.h"
#include "tests/soporte/claves_prueba.h"
#include "tests/soporte/servidores_reales.h"
#include "tests/soporte/utiles.h"
#include "upkeep/manifest_remoto.h"

namespace tvh::prueba {
namespace {

const fs::path kDocs = fs::path(TVH_FUENTES) / "docs" / "servers";


class ManifestCondicional : public ::testing::Test {
 protected:
  ManifestCondicional()
      : nginx(t / "nginx", [this](int puerto) {
          return rellena_plantilla(kDocs / "origin.conf", {{"LISTEN", "127.0.0.1:" + std::to_string(puerto)},
                                                           {"SERVER_NAME", "descargas.prueba"},
                                                           {"ROOT", (t / "www").string()}});
        }) {}

  // What tvh-publica leaves: the manifest, its compressed copy, its signature.
  void publica(const std::string& texto, std::int64_t segundo) {
    crea_carpetas(t / "www");
    for (const auto& [nombre, datos] : {std::pair<std::string, std::string>{"manifest.json", texto},
                                        {"manifest.json.gz", comprime_gzip(texto)},
                                        {"manifest.json.sig", firma_prueba(texto)}}) {
      escribe_atomico(t / "www" / nombre, t / "www" / (nombre + ".tmp"), datos);
      // nginx's validators are whole seconds and the size.
      fija_hora_ns(t / "www" / nombre, segundo * 1000000000LL);
    }
  }

  // One start: the event it posts.
  Evento arranca(const std::vector<std::string>& claves = {}) {
    ColaEventos cola;
    CopiaManifest copia(t / "config");
    busca_manifest(*http, {nginx.url("manifest.json")}, cola, {claves, 0}, &copia);
    auto recibidos = cola.toma_todos();
    EXPECT_EQ(recibidos.size(), 1u);
    return recibidos.empty() ? Evento{ev::ManifestError{"ningún evento", false, ""}} : recibidos[0];
  }

  // What a start said, to show beside a failed expectation.
  static std::string dicho(const Evento& e) {
    const auto* f = std::get_if<ev::ManifestError>(&e);
    return f != nullptr ? f->texto : nombre(e);
  }

  // The manifest's requests since the last look, as nginx logged them.
  std::vector<Acceso> accesos() {
    std::vector<Acceso> r = nginx.accesos();
    nginx.olvida_accesos();
    return r;
  }

  CarpetaTemporal t;
  Nginx nginx;
  std::unique_ptr<ClienteHttp> http = crea_cliente_http();
};

TEST_F(ManifestCondicional, ComprimidoLaPrimeraVezY304Despues) {
  crea_carpetas(t / "config");
  std::string texto = "{\"version\": \"1\", \"files\": [";
  for (int i = 0; i < 2000; ++i) {
    texto += (i ? "," : "") + std::string("{\"path\": \"_retail_/Data/f") + std::to_string(i) +
             "\", \"size\": 1, \"md5\": \"0cc175b9c0f1b6a831c399e269772661\"}";
  }
  texto += "]}";
  publica(texto, 1700000000);

  Evento e = arranca();
  ASSERT_TRUE(std::holds_alternative<ev::Manifest>(e)) << dicho(e);
  EXPECT_EQ(std::get<ev::Manifest>(e).manifest->entradas().size(), 2000u);
  auto a = accesos();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].estado, 200);
  EXPECT_EQ(a[0].accept_encoding, "gzip");
  EXPECT_EQ(a[0].bytes, static_cast<std::int64_t>(fs::file_size(t / "www" / "manifest.json.gz")));
  EXPECT_LT(a[0].bytes * 4, static_cast<std::int64_t>(texto.size()));
  EXPECT_EQ(lee(t / "config" / "manifest_copia.json"), texto) << "the copy is the document, decoded";

  // Unchanged: a 304 with no body, and the same document.
  e = arranca();
  ASSERT_TRUE(std::holds_alternative<ev::Manifest>(e)) << dicho(e);
  EXPECT_EQ(std::get<ev::Manifest>(e).manifest->entradas().size(), 2000u);
  a = accesos();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].estado, 304);
  EXPECT_EQ(a[0].bytes, 0);
  EXPECT_FALSE(a[0].if_none_match.empty());

  // Published again: the new one, whole.
  const std::string nuevo = "{\"version\": \"2\", \"files\": []}";
  publica(nuevo, 1700000100);
  e = arranca();
  ASSERT_TRUE(std::holds_alternative<ev::Manifest>(e)) << dicho(e);
  EXPECT_EQ(std::get<ev::Manifest>(e).manifest->texto("version"), "2");
  a = accesos();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].estado, 200);

  // A copy damaged on disk is never used: the 304 is followed by a whole request.
  escribe(t / "config" / "manifest_copia.json", "{\"version\": \"1\", \"files\": []}");
  e = arranca();
  ASSERT_TRUE(std::holds_alternative<ev::Manifest>(e)) << dicho(e);
  EXPECT_EQ(std::get<ev::Manifest>(e).manifest->texto("version"), "2");
  a = accesos();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].estado, 304);
  EXPECT_EQ(a[1].estado, 200);
  EXPECT_EQ(lee(t / "config" / "manifest_copia.json"), nuevo);
}

// A signed manifest taken from the copy is judged by the signature kept with it.
TEST_F(ManifestCondicional, FirmadoSeJuzgaConLaFirmaGuardada) {
  crea_carpetas(t / "config");
  const std::string texto = "{\"version\": \"1\", \"serie\": 3, \"files\": []}";
  publica(texto, 1700000000);
  const std::vector<std::string> claves = {clave_publica()};
  ASSERT_TRUE(std::holds_alternative<ev::Manifest>(arranca(claves)));
  accesos();
  ASSERT_TRUE(std::holds_alternative<ev::Manifest>(arranca(claves)));
  auto a = accesos();
  ASSERT_EQ(a.size(), 1u) << "no signature fetched for an unchanged manifest";
  EXPECT_EQ(a[0].estado, 304);
  // A kept signature that no longer matches fails like a fetched one would.
  escribe(t / "config" / "manifest_copia.json.sig", firma_prueba("{}"));
  Evento e = arranca(claves);
  const auto* f = std::get_if<ev::ManifestError>(&e);
  ASSERT_NE(f, nullptr) << nombre(e);
  EXPECT_EQ(f->texto.rfind("firma del manifest no válida", 0), 0u) << f->texto;
}

}  // namespace
}  // namespace tvh::prueba
