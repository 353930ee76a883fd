// Fetching the manifest at start, without a controller: a real client against the
// loopback store.
#include <gtest/gtest.h>

#include "comun/ajustes.h"
#include "platform/error.h"
#include "tests/soporte/claves_prueba.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"
#include "upkeep/manifest_remoto.h"

namespace tvh::prueba {
namespace {

// What a search said, to show beside a failed expectation.
std::string dicho(const Evento& e) {
  // get_if gives null when the event holds another alternative, so any event can be passed. The
  // fallback then shows the event's name in place of the failure text.
  const auto* f = std::get_if<ev::ManifestError>(&e);
  return f != nullptr ? f->texto : nombre(e);
}

TEST(ManifestRemoto, OrdenDeDirecciones) {
  const std::vector<std::string> propia{"https://propio/m.json"};
  const std::vector<std::string> de_serie(MANIFEST_URLS.begin(), MANIFEST_URLS.end());
  EXPECT_EQ(urls_manifest(std::string("http://orden/m.json"), "https://propio/m.json"),
            (std::vector<std::string>{"http://orden/m.json"}))
      << "--manifest wins";
  // The user's own address replaces the built-in list and is not put in front of it: one entry
  // comes back.
  EXPECT_EQ(urls_manifest(std::nullopt, "https://propio/m.json"), propia);
  // An empty setting counts as not set, and only then is the built-in list used.
  EXPECT_EQ(urls_manifest(std::nullopt, ""), de_serie);
  // The list is written out here as well, so a change to MANIFEST_URLS fails until this line is
  // changed with it.
  EXPECT_EQ(de_serie, (std::vector<std::string>{"https://descargas.torvenhold.example/manifest.json"}));
}

TEST(ManifestRemoto, CuerposAceptadosYRechazados) {
  struct Caso {
    std::string cuerpo;
    std::string esperado;  // "manifest", or the start of the manifest_error text
  };
  // The first body starts with a UTF-8 byte order mark and must still parse. The parse error is
  // given only up to the JSON library's exception id prefix, because what follows depends on the
  // input.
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
    // A fresh queue for each case, so that the count of one below is about this search alone.
    ColaEventos cola;
    // No keys are passed: the store has no .sig, and the first case is still accepted.
    busca_manifest(*http, {servidor.url("m.json")}, cola);
    auto recibidos = cola.toma_todos();
    ASSERT_EQ(recibidos.size(), 1u) << c.cuerpo;
    if (c.esperado == "manifest") {
      const auto* m = std::get_if<ev::Manifest>(&recibidos[0]);
      ASSERT_NE(m, nullptr) << c.cuerpo << ": " << dicho(recibidos[0]);
      EXPECT_EQ(m->url, servidor.url("m.json"));
    } else {
      const auto* f = std::get_if<ev::ManifestError>(&recibidos[0]);
      ASSERT_NE(f, nullptr) << c.cuerpo;
      // rfind from position 0 can match only at the start, so this is a "starts with" test: 0 on a
      // match, npos otherwise.
      EXPECT_EQ(f->texto.rfind(c.esperado, 0), 0u) << f->texto;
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
  // The 404 of the first address is not posted once the second one answers: one search, one event.
  busca_manifest(*http, {servidor.url("no-existe.json"), servidor.url("bueno.json")}, cola);
  auto recibidos = cola.toma_todos();
  ASSERT_EQ(recibidos.size(), 1u);
  const auto* m = std::get_if<ev::Manifest>(&recibidos[0]);
  ASSERT_NE(m, nullptr) << dicho(recibidos[0]);
  EXPECT_EQ(m->url, servidor.url("bueno.json"));
  // An object without a file list is skipped without replacing the reason.
  busca_manifest(*http, {servidor.url("no-existe.json"), servidor.url("sin-lista.json")}, cola);
  recibidos = cola.toma_todos();
  ASSERT_EQ(recibidos.size(), 1u);
  const auto* f = std::get_if<ev::ManifestError>(&recibidos[0]);
  ASSERT_NE(f, nullptr) << nombre(recibidos[0]);
  // The second address was the last one tried, yet the text is still the 404 of the first. Alone,
  // a document without a list does give its own text, as in CuerposAceptadosYRechazados.
  EXPECT_NE(f->texto.find("404"), std::string::npos) << f->texto;
  EXPECT_FALSE(f->servidor_ocupado) << "a missing file is no busy server";
}

// A busy server anywhere makes the search one to come back to, when it asks.
TEST(ManifestRemoto, ServidorOcupadoSeDiceConSuEspera) {
  CarpetaTemporal tienda;
  ServidorPrueba servidor(tienda.ruta());
  std::unique_ptr<ClienteHttp> http = crea_cliente_http();
  servidor.responde_estado("a.json", 503, -1, "42");
  ColaEventos cola;
  // The busy address goes first on purpose: the text comes from the later 404, while the busy flag
  // and the wait must survive from the earlier answer.
  busca_manifest(*http, {servidor.url("a.json"), servidor.url("no-existe.json")}, cola);
  auto recibidos = cola.toma_todos();
  ASSERT_EQ(recibidos.size(), 1u);
  const auto* f = std::get_if<ev::ManifestError>(&recibidos[0]);
  ASSERT_NE(f, nullptr) << nombre(recibidos[0]);
  EXPECT_NE(f->texto.find("404"), std::string::npos) << "the last failure is still the one told";
  EXPECT_TRUE(f->servidor_ocupado);
  // The wait is handed on as the text the server sent, not as a number.
  EXPECT_EQ(f->retry_after, "42");
}

// A store signed with the test key, seen by a launcher built with it: what is
// taken, what fails its source, and what is said.
TEST(ManifestRemoto, TiendaFirmada) {
  const std::string cuerpo = "{\"version\": \"2\", \"serie\": 7, \"files\": []}\n";
  std::string cambiado = cuerpo;
  // Offset 14 is the quote that closes the version value, so the changed text is not valid JSON
  // either. The case expects the signature's message, which holds only if the signature is judged
  // before the text is parsed.
  cambiado[14] = '3';
  struct Caso {
    const char* nombre;
    std::string manifest;
    std::optional<std::string> firma;  // none: no .sig in the store
    // The serie already seen, passed to the search. With serie 7 in the document, 7 passes and 8
    // fails; a document without a serie counts as 0, so it fails once 1 has been seen.
    std::int64_t serie_vista;
    std::string esperado;  // "manifest", or the start of the manifest_error text
  };
  // The mark of byte order is part of the signed bytes. In the split signature the break at 40
  // goes in before the one at 10, so both offsets count from the original text. The truncated one
  // keeps 64 characters, a multiple of 4, so it still decodes and fails against the key and not as
  // base64.
  const Caso casos[] = {
      {"buena", cuerpo, firma_prueba(cuerpo), 0, "manifest"},
      {"serie igual a la vista", cuerpo, firma_prueba(cuerpo), 7, "manifest"},
      {"con marca de orden de bytes", "\xEF\xBB\xBF" + cuerpo, firma_prueba("\xEF\xBB\xBF" + cuerpo), 0, "manifest"},
      {"un byte cambiado", cambiado, firma_prueba(cuerpo), 0,
       "firma del manifest no válida: no la hizo ninguna clave de este lanzador"},
      {"sin firma", cuerpo, std::nullopt, 0, "firma del manifest no válida: no se pudo bajar "},
      {"otra clave", cuerpo, firma_prueba(cuerpo, "otra"), 0,
       "firma del manifest no válida: no la hizo ninguna clave de este lanzador"},
      {"firma vacía", cuerpo, "\r\n", 0, "firma del manifest no válida: la firma está vacía"},
      {"firma partida en líneas", cuerpo, firma_prueba(cuerpo).insert(40, "\r\n").insert(10, "\n"), 0, "manifest"},
      {"firma que no es base64", cuerpo, "MEYC-IQ==", 0, "firma del manifest no válida: la firma no es base64"},
      {"firma truncada", cuerpo, firma_prueba(cuerpo).substr(0, 64), 0,
       "firma del manifest no válida: no la hizo ninguna clave de este lanzador"},
      {"serie más antigua", cuerpo, firma_prueba(cuerpo), 8,
       "manifest más antiguo que el ya visto (serie 7, vista 8)"},
      {"sin serie tras ver una", "{\"files\": []}", firma_prueba("{\"files\": []}"), 1,
       "manifest más antiguo que el ya visto (serie 0, vista 1)"},
      {"serie negativa", "{\"serie\": -1, \"files\": []}", firma_prueba("{\"serie\": -1, \"files\": []}"), 0,
       "manifest no valido: 'serie'"},
      {"serie de texto", "{\"serie\": \"9\", \"files\": []}", firma_prueba("{\"serie\": \"9\", \"files\": []}"), 0,
       "manifest no valido: 'serie'"},
  };
  CarpetaTemporal tienda;
  ServidorPrueba servidor(tienda.ruta());
  std::unique_ptr<ClienteHttp> http = crea_cliente_http();
  for (const Caso& c : casos) {
    escribe(tienda / "manifest.json", c.manifest);
    // The cases share one store. Without this, "sin firma" would find the signature left by the
    // case before it, which is good for the same body, and would be accepted. Removing a file that
    // is not there is no error.
    fs::remove(tienda / "manifest.json.sig");
    if (c.firma) escribe(tienda / "manifest.json.sig", *c.firma);
    ColaEventos cola;
    busca_manifest(*http, {servidor.url("manifest.json")}, cola, {{clave_publica()}, c.serie_vista});
    auto recibidos = cola.toma_todos();
    ASSERT_EQ(recibidos.size(), 1u) << c.nombre;
    if (c.esperado == "manifest") {
      EXPECT_TRUE(std::holds_alternative<ev::Manifest>(recibidos[0])) << c.nombre << ": " << dicho(recibidos[0]);
    } else {
      const auto* f = std::get_if<ev::ManifestError>(&recibidos[0]);
      ASSERT_NE(f, nullptr) << c.nombre;
      EXPECT_EQ(f->texto.rfind(c.esperado, 0), 0u) << c.nombre << ": " << f->texto;
    }
  }
  // The signature is asked for beside the manifest, as a manifest is.
  auto p = servidor.peticiones_de("manifest.json.sig");
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].user_agent, "TORVENHOLD-Launcher/1.1.2");
}

// A source that fails its signature is one that failed: the next one is tried,
// and one key of several is enough (a key being replaced).
TEST(ManifestRemoto, FirmaMalaPasaALaSiguienteFuente) {
  CarpetaTemporal tienda;
  ServidorPrueba servidor(tienda.ruta());
  std::unique_ptr<ClienteHttp> http = crea_cliente_http();
  const std::string cuerpo = "{\"serie\": 3, \"files\": []}";
  escribe(tienda / "espejo/manifest.json", cuerpo);
  escribe(tienda / "espejo/manifest.json.sig", firma_prueba(cuerpo, "otra"));
  escribe(tienda / "origen/manifest.json", cuerpo);
  escribe(tienda / "origen/manifest.json.sig", firma_prueba(cuerpo));
  ColaEventos cola;
  // The mirror's signer is listed only as the first 40 characters of its key, which cannot be
  // read, so the mirror fails. That broken entry must not stop the second key from accepting the
  // origin. The serie seen, 3, equals the document's, so it passes.
  busca_manifest(*http, {servidor.url("espejo/manifest.json"), servidor.url("origen/manifest.json?v=2")}, cola,
                 {{clave_publica("otra").substr(0, 40), clave_publica()}, 3});
  auto recibidos = cola.toma_todos();
  ASSERT_EQ(recibidos.size(), 1u);
  const auto* m = std::get_if<ev::Manifest>(&recibidos[0]);
  ASSERT_NE(m, nullptr) << dicho(recibidos[0]);
  EXPECT_EQ(m->url, servidor.url("origen/manifest.json?v=2"));
  // The signature is asked for by path, with .sig before the query and not after it.
  EXPECT_EQ(servidor.peticiones_de("origen/manifest.json.sig").size(), 1u);

  // Without keys nothing is asked beyond the manifest, and a signature is no matter.
  servidor.olvida_peticiones();
  // Serie 3 against 99 seen would be refused with keys; without them the serie is not judged
  // either.
  busca_manifest(*http, {servidor.url("espejo/manifest.json")}, cola, {{}, 99});
  recibidos = cola.toma_todos();
  ASSERT_EQ(recibidos.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::Manifest>(recibidos[0])) << dicho(recibidos[0]);
  EXPECT_TRUE(servidor.peticiones_de("espejo/manifest.json.sig").empty());
}

TEST(ManifestRemoto, PiezasDeLaFirma) {
  EXPECT_EQ(url_firma("https://x/m/manifest.json"), "https://x/m/manifest.json.sig");
  EXPECT_EQ(url_firma("https://x/manifest.json?t=1&u=2"), "https://x/manifest.json.sig?t=1&u=2");
  // The suffix goes before the first of '?' or '#'. Here the '?' belongs to the fragment, so
  // cutting at the query would put .sig in the wrong place.
  EXPECT_EQ(url_firma("https://x/manifest.json#a?b"), "https://x/manifest.json.sig#a?b");

  // Text outside the blocks is dropped, and either kind of line break may part them. Each key
  // comes back without the last character of clave_publica().
  const std::string dos = "comentario\n" + clave_publica() + "\r\n" + clave_publica("otra");
  EXPECT_EQ(claves_pem(dos), (std::vector<std::string>{clave_publica().substr(0, clave_publica().size() - 1),
                                                       clave_publica("otra").substr(0, clave_publica("otra").size() - 1)}));
  // No keys means no signature is asked for, so blank text leaves the check off.
  EXPECT_TRUE(claves_pem(" \n").empty());
  // Text without a PEM block is kept as one key that cannot be read. An empty list here would
  // switch the check off instead of refusing every manifest.
  EXPECT_EQ(claves_pem("MFkwEwYH"), std::vector<std::string>{"MFkwEwYH"}) << "fails closed";

  // The exact bytes: a line break more at the end is another document.
  const std::string cuerpo = "{\"files\": []}";
  EXPECT_NO_THROW(comprueba_firma_manifest(cuerpo, firma_prueba(cuerpo), {clave_publica()}));
  EXPECT_THROW(comprueba_firma_manifest(cuerpo + "\n", firma_prueba(cuerpo), {clave_publica()}), Error);
  // A key of the build that cannot be read is named in the failure.
  try {
    comprueba_firma_manifest(cuerpo, firma_prueba(cuerpo), {"-----BEGIN PUBLIC KEY-----\nxx\n-----END PUBLIC KEY-----"});
    // Reached only when nothing was thrown; without it the test would pass in silence.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("clave pública no válida"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tvh::prueba
