// Runs the real tvh-publica on folders of real files and reads back what it wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/mapa.h"
#include "platform/ficheros.h"
#include "platform/firma.h"
#include "platform/gzip.h"
#include "platform/md5.h"
#include "platform/servicios.h"
#include "tests/soporte/utiles.h"


namespace tvh::prueba {
namespace {

using Json = nlohmann::ordered_json;

struct Resultado {
  int codigo = -1;
  std::string errores;
};

// Runs the tool with `args`, capturing what it writes to its error output.
Resultado publica(const CarpetaTemporal&, const std::vector<std::string>& args) {
  ResultadoProceso r = ejecuta(TVH_PUBLICA, args, {}, 120);
  return {r.codigo, r.error};
}

std::vector<std::string> claves(const Json& objeto) {
  std::vector<std::string> r;
  for (const auto& [k, v] : objeto.items()) r.push_back(k);
  return r;
}

constexpr std::int64_t TROZO = 1048577;  // off the 4 MiB read grid on purpose

struct Fichero {
  std::string ruta;
  std::string datos;
  std::string md5;  // known vector, or "" to compute
};

// In the order the manifest must list them (bytewise: 'Z' < 'a' < 0xC3 'ñ').
std::vector<Fichero> fixture() {
  return {
      {"Z.txt", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc.txt", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"año/ñu.txt", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"con espacio.bin", bytes_azar(TROZO, 1), ""},        // exactly one chunk: no list
      {"grande/datos.bin", bytes_azar(TROZO + 1, 2), ""},   // last chunk of one byte
      {"grande/enorme.bin", bytes_azar(30000000, 3), ""},   // several 4 MiB blocks, 29 chunks
      {"sub/dir/profundo/vacio", "", "d41d8cd98f00b204e9800998ecf8427e"},
  };
}

void escribe_fixture(const fs::path& carpeta) {
  for (const auto& f : fixture()) escribe(carpeta / ruta_de_utf8(f.ruta), f.datos);
}

TEST(Publica, EscribeElManifestCompleto) {
  CarpetaTemporal tmp;
  const fs::path cliente = tmp / "cliente";
  escribe_fixture(cliente);
  escribe(tmp / "Launcher Nuevo.exe", "abc");
  // Gone files go to "borrar", a file turned folder too (a player who still has it
  // needs it gone); a case-only rename never does, whatever letters changed case (on
  // Windows, deleting it would hit a published file).
  escribe(tmp / "anterior.json", R"({"files":[{"path":"abc.txt"},{"path":"viejo/borrado.dat"},
      {"path":"Ya no está.txt"},{"path":"Z.txt"},{"path":"ABC.txt"},{"path":"grande"},{"path":"AÑO/ÑU.txt"}]})");
  // The manifest lands inside the folder it describes: it must not list itself.
  const fs::path salida = cliente / "manifest.json";

  Resultado r = publica(tmp, {"--carpeta", cliente.string(), "--salida", salida.string(), "--trozo",
                              std::to_string(TROZO), "--version", "2.1", "--build", "77", "--base-url", "files/",
                              "--server-host", "logon.example", "--config-wtf", R"({"b":"2","a":"1"})",
                              "--launcher", (tmp / "Launcher Nuevo.exe").string(), "--launcher-version", "1.2.3",
                              "--anterior", (tmp / "anterior.json").string(), "--mutable", "sub/*", "--hilos", "4"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_NE(r.errores.find("7 ficheros"), std::string::npos) << r.errores;

  const std::string texto = lee(salida);
  EXPECT_EQ(texto.rfind("{\n \"version\": \"2.1\",\n \"build\": \"77\",\n", 0), 0u) << "indent 1";
  EXPECT_EQ(texto.back(), '\n');
  EXPECT_NE(texto.find("año/ñu.txt"), std::string::npos) << "UTF-8 kept, not escaped";
  EXPECT_FALSE(fs::exists(cliente / "manifest.json.tmp"));

  const Json m = Json::parse(texto);
  EXPECT_EQ(claves(m), (std::vector<std::string>{"version", "build", "base_url", "chunk", "total", "server_host",
                                                 "config_wtf", "launcher", "borrar", "files"}));
  EXPECT_EQ(m["version"], "2.1");
  EXPECT_EQ(m["build"], "77");
  EXPECT_EQ(m["base_url"], "files/");
  EXPECT_EQ(m["chunk"], TROZO);
  EXPECT_EQ(m["server_host"], "logon.example");
  EXPECT_EQ(m["config_wtf"].dump(), R"({"b":"2","a":"1"})") << "the operator's order";
  EXPECT_EQ(m["launcher"].dump(),
            R"({"md5":"900150983cd24fb0d6963f7d28e17f72","version":"1.2.3","url":"Launcher Nuevo.exe"})");
  EXPECT_EQ(m["borrar"], Json::parse(R"(["Ya no está.txt","grande","viejo/borrado.dat"])"));

  const auto esperados = fixture();
  ASSERT_EQ(m["files"].size(), esperados.size());
  std::int64_t total = 0;
  for (std::size_t i = 0; i < esperados.size(); ++i) {
    const Fichero& f = esperados[i];
    const Json& e = m["files"][i];
    SCOPED_TRACE(f.ruta);
    const bool troceado = static_cast<std::int64_t>(f.datos.size()) > TROZO;
    std::vector<std::string> orden = {"path", "size", "md5"};
    if (troceado) orden.push_back("chunks");
    if (f.ruta.rfind("sub/", 0) == 0) orden.push_back("mutable");
    EXPECT_EQ(claves(e), orden);
    EXPECT_EQ(e["path"], f.ruta);
    EXPECT_EQ(e["size"], f.datos.size());
    EXPECT_EQ(e["md5"], f.md5.empty() ? md5_hex(f.datos) : f.md5);
    if (troceado) {
      Json trozos = Json::array();
      for (std::size_t p = 0; p < f.datos.size(); p += TROZO) trozos.push_back(md5_hex(f.datos.substr(p, TROZO)));
      EXPECT_EQ(e["chunks"], trozos);
    }
    EXPECT_EQ(e.value("mutable", false), e.contains("mutable")) << "only ever true";
    total += static_cast<std::int64_t>(f.datos.size());
  }
  EXPECT_EQ(m["total"], total);
  EXPECT_EQ(m["files"][5]["chunks"].size(), 29u);
}

// Each chunked file's block map beside the manifest, named by its digest, named by
// its entry; the maps' own folder is never taken for part of the client.
TEST(Publica, MapasDeBloques) {
  CarpetaTemporal tmp;
  const fs::path cliente = tmp / "cliente";
  const std::string grande = bytes_azar(3 * 1048576 + 5, 4);
  escribe(cliente / "datos" / "grande.bin", grande);
  escribe(cliente / "poco.txt", "poco");
  const fs::path salida = cliente / "manifest.json";
  for (int vez = 0; vez < 2; ++vez) {
    Resultado r = publica(tmp, {"--carpeta", cliente.string(), "--salida", salida.string(), "--trozo", "1048576"});
    ASSERT_EQ(r.codigo, 0) << r.errores;
    EXPECT_NE(r.errores.find("1 mapas de bloques (" + std::string(vez == 0 ? "1" : "0") + " nuevos), 336 bytes"),
              std::string::npos)
        << r.errores;
    const Json m = Json::parse(lee(salida));
    ASSERT_EQ(m["files"].size(), 2u) << "the maps are not files of the client";
    const Json& e = m["files"][0];
    EXPECT_EQ(claves(e), (std::vector<std::string>{"path", "size", "md5", "chunks", "mapa"}));
    const std::string md5 = md5_hex(grande);
    EXPECT_EQ(e["mapa"], "manifest.json.mapas/" + md5.substr(0, 2) + "/" + md5 + ".mapa");
    EXPECT_FALSE(m["files"][1].contains("mapa")) << "a file that travels whole";
    const std::optional<MapaBloques> mapa = lee_mapa(lee(cliente / ruta_de_utf8(e["mapa"].get<std::string>())));
    ASSERT_TRUE(mapa.has_value());
    EXPECT_EQ(mapa->bloque, kBloqueDefecto);
    EXPECT_EQ(mapa->tam, static_cast<std::int64_t>(grande.size()));
    ASSERT_EQ(mapa->bloques.size(), 25u);
    for (std::size_t k = 0; k < mapa->bloques.size(); ++k) {
      const std::string b = grande.substr(k * kBloqueDefecto, kBloqueDefecto);
      SumaDebil d;
      d.actualiza(b.data(), b.size());
      EXPECT_EQ(mapa->bloques[k], (HuellaBloque{d.valor(), xxh64(b.data(), b.size())})) << k;
    }
  }

  Resultado r = publica(tmp, {"--carpeta", cliente.string(), "--salida", (tmp / "otro.json").string(), "--trozo",
                              "1048576", "--bloque", "8192"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  const Json m = Json::parse(lee(tmp / "otro.json"));
  EXPECT_EQ(lee_mapa(lee(tmp / ruta_de_utf8(m["files"][0]["mapa"].get<std::string>())))->bloque, 8192);

  r = publica(tmp, {"--carpeta", cliente.string(), "--salida", (tmp / "sin.json").string(), "--trozo", "1048576",
                    "--sin-mapas"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_FALSE(Json::parse(lee(tmp / "sin.json"))["files"][0].contains("mapa"));
  EXPECT_FALSE(fs::exists(tmp / "sin.json.mapas"));
}

TEST(Publica, SinOpcionesYSiempreLosMismosBytes) {
  CarpetaTemporal tmp;
  escribe_fixture(tmp / "cliente");
  std::vector<std::string> textos;
  for (const char* hilos : {"1", "4", "2"}) {
    const fs::path salida = tmp / (std::string("m") + hilos + ".json");
    Resultado r = publica(tmp, {"--carpeta", (tmp / "cliente").string(), "--salida", salida.string(), "--hilos", hilos});
    ASSERT_EQ(r.codigo, 0) << r.errores;
    textos.push_back(lee(salida));
  }
  EXPECT_EQ(textos[0], textos[1]);
  EXPECT_EQ(textos[0], textos[2]);

  const Json m = Json::parse(textos[0]);
  EXPECT_EQ(claves(m), (std::vector<std::string>{"version", "build", "base_url", "chunk", "total", "files"}));
  EXPECT_EQ(m["base_url"], "./");
  EXPECT_EQ(m["chunk"], 67108864);
  for (const Json& e : m["files"]) EXPECT_EQ(claves(e), (std::vector<std::string>{"path", "size", "md5"}));
}

TEST(Publica, SalidaEnCarpetaQueNoExisteYProgreso) {
  CarpetaTemporal tmp;
  escribe_fixture(tmp / "cliente");
  const fs::path salida = tmp / "publicado" / "v2" / "manifest.json";
  Resultado r = publica(tmp, {"--carpeta", (tmp / "cliente").string(), "--salida", salida.string()});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_FALSE(Json::parse(lee(salida))["files"].empty());
  // Not a terminal: plain lines, the last state always among them.
  const std::size_t n = Json::parse(lee(salida))["files"].size();
  EXPECT_NE(r.errores.find("  MD5: " + std::to_string(n) + "/" + std::to_string(n) + " ficheros, "), std::string::npos)
      << r.errores;
  // Carriage returns only before line feeds (Windows ends lines with CR LF).
  for (std::size_t i = 0; i < r.errores.size(); ++i) {
    if (r.errores[i] == '\r') {
      EXPECT_EQ(r.errores.substr(i, 2), "\r\n") << "no line rewritten in place outside a terminal";
    }
  }

  // A folder that cannot be made is named, and nothing is hashed for nothing.
  escribe(tmp / "fichero", "x");
  r = publica(tmp, {"--carpeta", (tmp / "cliente").string(), "--salida", (tmp / "fichero" / "manifest.json").string()});
  EXPECT_NE(r.codigo, 0);
  EXPECT_NE(r.errores.find("crear la carpeta"), std::string::npos) << r.errores;
  EXPECT_NE(r.errores.find("fichero"), std::string::npos) << r.errores;
  EXPECT_EQ(r.errores.find("MD5:"), std::string::npos) << r.errores;
}

TEST(Publica, PatronesMutables) {
  CarpetaTemporal tmp;
  for (const char* ruta : {"_retail_/WTF/Config.wtf", "_retail_/WTF/Account/X/cache.md5", "_retail_/Wow.exe",
                           "Diseño/montaña.blp", "Datos/[raro].txt"}) {
    escribe(tmp / "c" / ruta_de_utf8(ruta), "x");
  }
  struct Caso {
    std::vector<std::string> patrones;
    std::vector<std::string> mutables;  // in manifest order
  };
  const Caso casos[] = {
      {{"_retail_/WTF/*"}, {"_retail_/WTF/Account/X/cache.md5", "_retail_/WTF/Config.wtf"}},  // '*' crosses '/'
      {{"*.wtf", "*.exe"}, {"_retail_/WTF/Config.wtf", "_retail_/Wow.exe"}},
      {{"Dise?o/monta?a.blp"}, {"Diseño/montaña.blp"}},  // '?' is one character, not one byte
      {{"_retail_/[A-Z]ow.exe"}, {"_retail_/Wow.exe"}},
      {{"_retail_/[!W]*"}, {}},
      {{"Datos/\\[raro].txt"}, {"Datos/[raro].txt"}},
      {{"_retail_/wtf/*"}, {}},  // case matters
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.patrones[0]);
    std::vector<std::string> args = {"--carpeta", (tmp / "c").string(), "--salida", (tmp / "m.json").string()};
    for (const auto& p : c.patrones) args.insert(args.end(), {"--mutable", p});
    Resultado r = publica(tmp, args);
    ASSERT_EQ(r.codigo, 0) << r.errores;
    std::vector<std::string> vistos;
    const Json m = Json::parse(lee(tmp / "m.json"));
    for (const Json& e : m["files"]) {
      if (e.value("mutable", false)) vistos.push_back(e["path"]);
    }
    EXPECT_EQ(vistos, c.mutables);
    EXPECT_EQ(r.errores.find("no coincide") != std::string::npos, c.mutables.empty()) << r.errores;
  }
}

TEST(Publica, ArgumentosMalosSalenCon2) {
  CarpetaTemporal tmp;
  escribe(tmp / "c" / "a.txt", "a");
  escribe(tmp / "no-manifest.json", "[1, 2]");
  escribe(tmp / "borrar-no-lista.json", R"({"files": [], "borrar": "a.txt"})");
  escribe(tmp / "borrar-con-numero.json", R"({"files": [], "borrar": ["a.txt", 3]})");
  const std::vector<std::string> no_manifests = {R"({"files": [{"path": "a"}, "b"]})", R"({"files": [{"size": 1}]})",
                                                 R"({"files": [{"path": 7}]})", R"({"files": [{"path": "a"})",
                                                 R"({"files": {"path": "a"}})", R"({"borrar": []})", R"("files")",
                                                 R"({"files": [], "borrar": [["a"]]})"};
  for (std::size_t i = 0; i < no_manifests.size(); ++i) escribe(tmp / ("malo" + std::to_string(i) + ".json"), no_manifests[i]);
  const std::string c = (tmp / "c").string(), s = (tmp / "m.json").string();
  const std::vector<std::vector<std::string>> casos = {
      {},
      {"--carpeta", c},
      {"--salida", s},
      {"--carpeta", c, "--salida"},
      {"--carpeta", c, "--salida", s, "suelto"},
      {"--carpeta", c, "--salida", s, "--desconocida", "1"},
      {"--carpeta", c, "--salida", s, "--trozo", "0"},
      {"--carpeta", c, "--salida", s, "--trozo", "64M"},
      {"--carpeta", c, "--salida", s, "--hilos", "0"},
      {"--carpeta", c, "--salida", s, "--version", "1", "--version", "2"},
      {"--carpeta", c, "--salida", s, "--launcher", s},
      {"--carpeta", c, "--salida", s, "--launcher-version", "1"},
      {"--carpeta", c, "--salida", s, "--launcher", (tmp / "no-existe.exe").string(), "--launcher-version", "1"},
      {"--carpeta", c, "--salida", s, "--config-wtf", "[1]"},
      {"--carpeta", c, "--salida", s, "--config-wtf", R"({"a": 1})"},
      {"--carpeta", (tmp / "no-existe").string(), "--salida", s},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "no-manifest.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "borrar-no-lista.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "borrar-con-numero.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "malo0.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "malo1.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "malo2.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "malo3.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "malo4.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "malo5.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "malo6.json").string()},
      {"--carpeta", c, "--salida", s, "--anterior", (tmp / "malo7.json").string()},
      // Base addresses a launcher could not use as they are.
      {"--carpeta", c, "--salida", s, "--mirror", "espejo/"},
      {"--carpeta", c, "--salida", s, "--mirror", "ftp://espejo.example/"},
      {"--carpeta", c, "--salida", s, "--mirror", "HTTP://espejo.example/"},
      {"--carpeta", c, "--salida", s, "--mirror", "http://"},
      {"--carpeta", c, "--salida", s, "--mirror", "http:///ficheros/"},
      {"--carpeta", c, "--salida", s, "--mirror", "http://espejo.example/a b/"},
      {"--carpeta", c, "--salida", s, "--mirror", "http://espejo.example/?v=1"},
      {"--carpeta", c, "--salida", s, "--mirror", "http://espejo.example/#x"},
      {"--carpeta", c, "--salida", s, "--mirror", "http://espejo.example/mont\xC3\xB1" "a/"},
      {"--carpeta", c, "--salida", s, "--mirror", "https://yo:secreto@espejo.example/"},
      {"--carpeta", c, "--salida", s, "--mirror", "http://a.example/x", "--mirror", "http://a.example/x/"},
      {"--carpeta", c, "--salida", s, "--base-url", "http://a.example/", "--mirror", "http://a.example"},
      // By content, every entry carries its own address: only an absolute one is followed.
      {"--carpeta", c, "--salida", s, "--por-contenido", (tmp / "o").string()},
      {"--carpeta", c, "--salida", s, "--por-contenido", (tmp / "o").string(), "--base-url", "files/"},
      {"--carpeta", c, "--salida", s, "--por-contenido", (tmp / "c" / "o").string(), "--base-url", "http://a.example/"},
      {"--carpeta", c, "--salida", s, "--por-contenido", c, "--base-url", "http://a.example/"},
      {"--carpeta", c, "--salida", s, "--enlaza"},
      // Blocks a launcher would not take: whole blocks must make whole chunks.
      {"--carpeta", c, "--salida", s, "--bloque", "6000"},
      {"--carpeta", c, "--salida", s, "--bloque", "2048"},
      {"--carpeta", c, "--salida", s, "--bloque", "33554432"},
      {"--carpeta", c, "--salida", s, "--trozo", "1048576", "--bloque", "2097152"},
      {"--carpeta", c, "--salida", s, "--sin-mapas=no"},
      {"--carpeta", c, "--salida", s, "--por-contenido", (tmp / "o").string(), "--base-url", "http://a.example/",
       "--enlaza=si"},
      {"--carpeta", c, "--salida", s, "--por-contenido", (tmp / "o").string(), "--base-url", "http://a.example/",
       "--enlaza", "--enlaza"},
  };
  for (const auto& args : casos) {
    std::string todo;
    for (const auto& a : args) todo += a + " ";
    SCOPED_TRACE(todo);
    Resultado r = publica(tmp, args);
    EXPECT_EQ(r.codigo, 2);
    EXPECT_NE(r.errores.find("uso: tvh-publica"), std::string::npos) << r.errores;
    EXPECT_FALSE(fs::exists(s));
    EXPECT_FALSE(fs::exists(tmp / "o"));
  }
}

// The operator's key pair, a signed manifest with its serie and the launcher's
// SHA-256, and the next publish's serie; the private key shows up nowhere.
TEST(Publica, GeneraClavesYFirma) {
  CarpetaTemporal tmp;
  escribe(tmp / "c" / "a.txt", "a");
  escribe(tmp / "L.exe", "abc");
  const fs::path carpeta = tmp / "claves nuevas";
  ResultadoProceso g = ejecuta(TVH_PUBLICA, {"--genera-claves", carpeta.string()}, {}, 60);
  ASSERT_EQ(g.codigo, 0) << g.error;
  const std::string privada = lee(carpeta / "clave_privada.pem"), publica_pem = lee(carpeta / "clave_publica.pem");
  EXPECT_NE(g.salida.find("clave_publica.pem"), std::string::npos) << g.salida;
  EXPECT_NE(g.salida.find("-DTVH_CLAVES_MANIFEST="), std::string::npos) << g.salida;
  // Never over a key that exists.
  g = ejecuta(TVH_PUBLICA, {"--genera-claves", carpeta.string()}, {}, 60);
  EXPECT_EQ(g.codigo, 1);
  EXPECT_NE(g.error.find("ya existe"), std::string::npos) << g.error;
  EXPECT_EQ(lee(carpeta / "clave_privada.pem"), privada);

  const fs::path salida = tmp / "www" / "manifest.json";
  const std::vector<std::string> base = {"--carpeta", (tmp / "c").string(), "--salida", salida.string(),
                                         "--launcher", (tmp / "L.exe").string(), "--launcher-version", "2",
                                         "--clave-privada", (carpeta / "clave_privada.pem").string()};
  const auto antes = std::chrono::system_clock::now();
  Resultado r = publica(tmp, base);
  ASSERT_EQ(r.codigo, 0) << r.errores;
  const std::string texto = lee(salida);
  const std::string sig = lee(tmp / "www" / "manifest.json.sig");
  ASSERT_EQ(sig.back(), '\n');
  ASSERT_EQ(sig.find('\n'), sig.size() - 1) << "one line";
  std::optional<std::string> der = de_base64(sig.substr(0, sig.size() - 1));
  ASSERT_TRUE(der) << sig;
  EXPECT_TRUE(verifica_firma(publica_pem, texto, *der));
  Json m = Json::parse(texto);
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(antes.time_since_epoch()).count();
  EXPECT_GE(m["serie"].get<std::int64_t>(), segundos);
  EXPECT_LE(m["serie"].get<std::int64_t>(), segundos + 60);
  EXPECT_EQ(claves(m["launcher"]), (std::vector<std::string>{"md5", "sha256", "version", "url"}));
  EXPECT_EQ(m["launcher"]["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(r.errores.find("firmado: "), std::string::npos) << r.errores;
  // The key's body, line by line, is nowhere but in its own file.
  for (std::size_t i = privada.find('\n') + 1; i < privada.size();) {
    const std::string linea = privada.substr(i, privada.find('\n', i) - i);
    i = privada.find('\n', i) + 1;
    if (linea.rfind("-----", 0) == 0) continue;
    EXPECT_EQ(texto.find(linea), std::string::npos);
    EXPECT_EQ(r.errores.find(linea), std::string::npos);
  }

  // The next publish counts on from the previous manifest.
  fs::copy_file(salida, tmp / "anterior.json");
  std::vector<std::string> siguiente = base;
  siguiente.insert(siguiente.end(), {"--anterior", (tmp / "anterior.json").string()});
  r = publica(tmp, siguiente);
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(Json::parse(lee(salida))["serie"], m["serie"].get<std::int64_t>() + 1);
  const std::string sig2 = lee(tmp / "www" / "manifest.json.sig");
  EXPECT_TRUE(verifica_firma(publica_pem, lee(salida), de_base64(sig2.substr(0, sig2.size() - 1)).value_or("")));

  // A key that cannot sign stops the run before anything is written.
  fs::remove_all(tmp / "www");
  for (const fs::path& mala : {carpeta / "clave_publica.pem", tmp / "no-existe.pem"}) {
    std::vector<std::string> args = base;
    args.back() = mala.string();
    r = publica(tmp, args);
    EXPECT_EQ(r.codigo, 1) << mala;
    EXPECT_NE(r.errores.find("tvh-publica: error: "), std::string::npos) << r.errores;
    EXPECT_FALSE(fs::exists(tmp / "www" / "manifest.json"));
    EXPECT_FALSE(fs::exists(tmp / "www" / "manifest.json.sig"));
  }
  EXPECT_EQ(publica(tmp, {"--genera-claves"}).codigo, 2);
  EXPECT_EQ(publica(tmp, {"--genera-claves", (tmp / "x").string(), "--carpeta", "c"}).codigo, 2);
}

// What the folder holds, as relative paths with '/'.
std::set<std::string> nombres_en(const fs::path& carpeta) {
  std::set<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(carpeta))
    if (e.is_regular_file()) {
      std::u8string u = e.path().lexically_relative(carpeta).generic_u8string();
      r.insert(std::string(u.begin(), u.end()));
    }
  return r;
}

// Names a Windows player could not install fail the run (exit 1) and are named.
// Most of them cannot even be made on Windows: there only those that the folder
// really holds are tried.
TEST(Publica, NombresQueWindowsNoAdmite) {
  struct Caso {
    std::vector<std::string> nombres;
    std::string en_el_error;
  };
  const Caso casos[] = {
      {{"dos:puntos.txt"}, "'dos:puntos.txt'"},
      {{"acaba en punto."}, "'acaba en punto.'"},
      {{"sub/CON.txt"}, "'sub/CON.txt'"},
      {{"CONIN$.log"}, "'CONIN$.log'"},
      {{"mal\xff.txt"}, "UTF-8"},
      {{"Datos/A.txt", "datos/a.txt"}, "'Datos/A.txt' y 'datos/a.txt'"},
      {{"\xC3\x91" "u.txt", "\xC3\xB1" "u.txt"}, "'\xC3\x91" "u.txt' y '\xC3\xB1" "u.txt'"},
      // A file where another's folder goes, in other letter case.
      {{"A", "a/b"}, "'A' es un archivo y 'a/b' lo tiene por carpeta"},
      // A name too long to have the launcher's side files beside it (the side
      // files themselves are left out: see below).
      {{std::string(242, 'n')}, "nombre de más de 241 bytes"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.en_el_error);
    CarpetaTemporal tmp;
    try {
      for (const auto& n : c.nombres) escribe(tmp / "c" / ruta_de_utf8(n), "x");
    } catch (const std::exception&) {
      continue;
    }
    if (nombres_en(tmp / "c") != std::set<std::string>(c.nombres.begin(), c.nombres.end())) continue;
    Resultado r = publica(tmp, {"--carpeta", (tmp / "c").string(), "--salida", (tmp / "m.json").string()});
    EXPECT_EQ(r.codigo, 1);
    EXPECT_NE(r.errores.find(c.en_el_error), std::string::npos) << r.errores;
    EXPECT_FALSE(fs::exists(tmp / "m.json"));
  }
}

// A folder an installer ran in publishes as the client it holds: the launcher's
// own folder and the side files of a download are left out, and so is whatever
// the operator's patterns name (a folder whole); the run says what it left out.
TEST(Publica, ExcluyeLoQueNoEsDelCliente) {
  CarpetaTemporal tmp;
  const fs::path c = tmp / "c";
  for (const char* ruta : {".tvh/hashes.json", ".tvh/version", "Data/a.bin", "Data/b.bin.part", "Data/b.bin.part.json",
                           "Data/c.bin.part.json.tmp", "Data/D.TMP", "Logs/x.log", "Logs/sub/y.log", "sub/.tvh/propio.txt",
                           "captura 1.jpg", "Data/captura.jpg.txt"}) {
    escribe(c / ruta, "x");
  }
  Resultado r = publica(tmp, {"--carpeta", c.string(), "--salida", (tmp / "m.json").string(), "--excluye", "Logs",
                              "--excluye=*.jpg", "--excluye", "Nada/*"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  std::vector<std::string> rutas;
  const Json m = Json::parse(lee(tmp / "m.json"));
  for (const Json& e : m["files"]) rutas.push_back(e["path"]);
  // `.tvh` is the launcher's only at the top, as the launcher judges it.
  EXPECT_EQ(rutas, (std::vector<std::string>{"Data/a.bin", "Data/captura.jpg.txt", "sub/.tvh/propio.txt"}));
  for (const char* dicho : {"excluido (del lanzador, no del cliente): 5: '", "'.tvh/'", "'Data/b.bin.part'",
                            "'Data/b.bin.part.json'", "'Data/c.bin.part.json.tmp'", "'Data/D.TMP'",
                            "excluido (--excluye 'Logs'): 1: 'Logs/'", "excluido (--excluye '*.jpg'): 1: 'captura 1.jpg'",
                            "aviso: --excluye 'Nada/*' no coincide con nada"}) {
    EXPECT_NE(r.errores.find(dicho), std::string::npos) << dicho << "\n" << r.errores;
  }

  // Nothing to leave out: nothing said.
  CarpetaTemporal otra;
  escribe(otra / "c" / "a.txt", "a");
  r = publica(otra, {"--carpeta", (otra / "c").string(), "--salida", (otra / "m.json").string()});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(r.errores.find("excluido"), std::string::npos) << r.errores;
}

// A player may skip versions: whatever an earlier version deleted stays deleted
// until it is published again, from any number of earlier manifests.
TEST(Publica, BorrarLlevaLoQueBorraronLasAnteriores) {
  CarpetaTemporal tmp;
  for (const char* ruta : {"a.txt", "Vuelve.txt", "dir/x.txt"}) escribe(tmp / "c" / ruta, "x");
  escribe(tmp / "v1.json", R"({"files": [{"path": "a.txt"}, {"path": "ido1.txt"}, {"path": "dir"}],
      "borrar": ["saltado/viejo.dat", "vuelve.txt", "VUELVE.TXT", "../fuera", "ido1.txt"]})");
  escribe(tmp / "v2.json", R"({"files": [{"path": "a.txt"}, {"path": "Ido2.txt"}], "borrar": ["ido1.txt"]})");
  Resultado r = publica(tmp, {"--carpeta", (tmp / "c").string(), "--salida", (tmp / "m.json").string(), "--anterior",
                              (tmp / "v1.json").string(), "--anterior", (tmp / "v2.json").string()});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  // Byte order; "vuelve.txt" is the published "Vuelve.txt" wherever case does not
  // count, so it goes from the list without a word.
  EXPECT_EQ(Json::parse(lee(tmp / "m.json"))["borrar"],
            Json::parse(R"(["Ido2.txt", "dir", "ido1.txt", "saltado/viejo.dat"])"));
  EXPECT_NE(r.errores.find("'../fuera'"), std::string::npos) << r.errores;
  EXPECT_EQ(r.errores.find("mayúsculas"), std::string::npos) << r.errores;

  // Carried from one version to the next: a manifest whose "borrar" came from an
  // older one passes it on.
  escribe(tmp / "c" / "ido1.txt", "de vuelta");
  fs::copy_file(tmp / "m.json", tmp / "v3.json");
  r = publica(tmp, {"--carpeta", (tmp / "c").string(), "--salida", (tmp / "m.json").string(), "--anterior",
                    (tmp / "v3.json").string()});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(Json::parse(lee(tmp / "m.json"))["borrar"], Json::parse(R"(["Ido2.txt", "dir", "saltado/viejo.dat"])"));
}

std::int64_t segundo_de(const fs::path& p) { return atributos(p).mtime_ns / 1'000'000'000; }

// Beside the manifest, its compressed copy. Caches and launchers that ask whether
// it changed compare the file's time in whole seconds and its size: the same
// bytes published again keep both, other bytes always get a later second.
TEST(Publica, ManifestComprimidoYSusFechas) {
  CarpetaTemporal tmp;
  escribe_fixture(tmp / "c");
  const fs::path m = tmp / "www" / "manifest.json", gz = tmp / "www" / "manifest.json.gz";
  const std::vector<std::string> args = {"--carpeta", (tmp / "c").string(), "--salida", m.string(), "--version", "1"};
  Resultado r = publica(tmp, args);
  ASSERT_EQ(r.codigo, 0) << r.errores;
  const std::string comprimido = lee(gz);
  EXPECT_EQ(gunzip(comprimido), lee(m));
  EXPECT_LT(comprimido.size(), lee(m).size());
  // No time and no system in the header: the same bytes from every run and platform.
  ASSERT_GT(comprimido.size(), 10u);
  EXPECT_EQ(comprimido.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(comprimido[9]), 255);
  EXPECT_FALSE(fs::exists(tmp / "www" / "manifest.json.gz.tmp"));

  const Atributos antes = atributos(m), antes_gz = atributos(gz);
  ASSERT_EQ(publica(tmp, args).codigo, 0);
  EXPECT_EQ(atributos(m).mtime_ns, antes.mtime_ns) << "nothing changed: the file stays as it was";
  EXPECT_EQ(atributos(gz).mtime_ns, antes_gz.mtime_ns);
  EXPECT_EQ(lee(gz), comprimido);

  // Another version of the same length, most likely within the same second.
  std::vector<std::string> v2 = args;
  v2.back() = "2";
  ASSERT_EQ(publica(tmp, v2).codigo, 0);
  EXPECT_EQ(atributos(m).tam, antes.tam);
  EXPECT_NE(lee(m).find("\"version\": \"2\""), std::string::npos);
  EXPECT_GT(segundo_de(m), antes.mtime_ns / 1'000'000'000);
  EXPECT_GT(segundo_de(gz), antes_gz.mtime_ns / 1'000'000'000);
  EXPECT_EQ(gunzip(lee(gz)), lee(m));
}

// A manifest of several megabytes is compressed a megabyte at a time on every
// core, into one gzip member the launcher's reader (and any gunzip) takes whole:
// the same bytes whatever the number of threads.
TEST(Publica, ManifestGrandeComprimidoEnParalelo) {
  CarpetaTemporal tmp;
  // Few files, many chunks: megabytes of digests without thousands of files.
  for (int i = 0; i < 16; ++i) escribe(tmp / "c" / ("datos-" + std::to_string(i)), bytes_azar(std::size_t{2} << 20, 70 + i));
  std::string comprimido;
  for (const char* hilos : {"1", "3", "8"}) {
    const fs::path m = tmp / hilos / "manifest.json";
    Resultado r = publica(tmp, {"--carpeta", (tmp / "c").string(), "--salida", m.string(), "--hilos", hilos, "--trozo",
                                "512", "--sin-mapas"});
    ASSERT_EQ(r.codigo, 0) << r.errores;
    const std::string texto = lee(m), gz = lee(tmp / hilos / "manifest.json.gz");
    ASSERT_GT(texto.size(), std::size_t{2} << 20) << "three pieces at least";
    EXPECT_EQ(gunzip(gz), texto);
    EXPECT_EQ(descomprime_gzip(gz, 64 << 20), texto);
    if (comprimido.empty()) comprimido = gz;
    EXPECT_EQ(gz, comprimido) << hilos;
  }
}

TEST(Publica, Mirrors) {
  CarpetaTemporal tmp;
  escribe(tmp / "c" / "a.txt", "a");
  Resultado r = publica(tmp, {"--carpeta", (tmp / "c").string(), "--salida", (tmp / "m.json").string(), "--base-url",
                              "https://cdn.example/tvh", "--mirror", "https://espejo.example/tvh", "--mirror=http://10.0.0.7:8080",
                              "--mirror", "https://otro.example/a%20b/"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  const Json m = Json::parse(lee(tmp / "m.json"));
  EXPECT_EQ(claves(m), (std::vector<std::string>{"version", "build", "base_url", "mirrors", "chunk", "total", "files"}));
  EXPECT_EQ(m["base_url"], "https://cdn.example/tvh") << "the operator's text, as always";
  EXPECT_EQ(m["mirrors"],
            Json::parse(R"(["https://espejo.example/tvh/", "http://10.0.0.7:8080/", "https://otro.example/a%20b/"])"));
}

// Each content once, under a name made from its digest: what did not change keeps
// its address, what changed gets a new one, and the bytes there are always the
// ones the name says.
TEST(Publica, PorContenido) {
  CarpetaTemporal tmp;
  const fs::path c = tmp / "c";
  const std::string grande = bytes_azar(2 * TROZO + 5000, 9);
  escribe(c / "a.txt", "uno");
  escribe(c / "b" / "igual.txt", "uno");
  escribe(c / "grande.bin", grande);
  escribe(c / "cambia.txt", "antes");
  // A client file may be a link to one elsewhere: its bytes are published, and a
  // hard link is made to the file itself (a link to the link would point
  // elsewhere from the objects' folder). Where links cannot be made, no matter.
  escribe(tmp / "fuera.txt", "de fuera");
  std::error_code ec;
  fs::create_symlink("../fuera.txt", c / "enlace.txt", ec);
  auto publica_en = [&](const fs::path& www, const std::string& version, bool enlaza) {
    std::vector<std::string> args = {"--carpeta", c.string(), "--salida", (www / "manifest.json").string(),
                                     "--por-contenido", www.string(), "--base-url", "https://cdn.example/tvh",
                                     "--trozo", std::to_string(TROZO), "--version", version};
    if (enlaza) args.push_back("--enlaza");
    Resultado r = publica(tmp, args);
    EXPECT_EQ(r.codigo, 0) << r.errores;
    std::map<std::string, std::string> urls;
    const Json m = Json::parse(lee(www / "manifest.json"));
    for (const Json& e : m["files"]) {
      const std::string md5 = e["md5"];
      EXPECT_EQ(e["url"], "https://cdn.example/tvh/objetos/" + md5.substr(0, 2) + "/" + md5);
      EXPECT_EQ(md5_hex(lee(www / "objetos" / md5.substr(0, 2) / md5)), md5) << e["path"];
      urls[e["path"].get<std::string>()] = e["url"].get<std::string>();
    }
    return urls;
  };
  const fs::path www = tmp / "www";
  auto v1 = publica_en(www, "1", false);
  const Json m1 = Json::parse(lee(www / "manifest.json"));
  EXPECT_EQ(m1["base_url"], "https://cdn.example/tvh/");
  for (const Json& e : m1["files"]) {
    if (e["path"] == "grande.bin") {
      EXPECT_EQ(claves(e), (std::vector<std::string>{"path", "size", "md5", "url", "chunks"}));
    }
  }
  EXPECT_EQ(v1["a.txt"], v1["b/igual.txt"]) << "one object for one content";
  EXPECT_EQ(nombres_en(www / "objetos").size(), ec ? 3u : 4u);

  escribe(c / "cambia.txt", "después");
  auto v2 = publica_en(www, "2", false);
  for (const char* igual : {"a.txt", "b/igual.txt", "grande.bin"}) EXPECT_EQ(v2[igual], v1[igual]) << igual;
  EXPECT_NE(v2["cambia.txt"], v1["cambia.txt"]);
  // The older version's objects stay for the players still updating from it.
  EXPECT_EQ(nombres_en(www / "objetos").size(), ec ? 4u : 5u);

  // Copies: a client file rewritten in place leaves the published bytes alone; an
  // object cut short is made again.
  const std::string md5_grande = md5_hex(grande);
  const fs::path objeto = www / "objetos" / md5_grande.substr(0, 2) / md5_grande;
  {
    tvh::Fichero f(c / "grande.bin", tvh::Fichero::Modo::leer_escribir);
    f.escribe_en(0, "X", 1);
    f.cierra();
  }
  EXPECT_EQ(lee(objeto), grande);
  escribe(c / "grande.bin", grande);
  escribe(objeto, grande.substr(0, 1000));
  publica_en(www, "2", false);
  EXPECT_EQ(lee(objeto), grande);

  // Links: no second copy, so the client's files must be replaced, never
  // rewritten, once published.
  const fs::path www2 = tmp / "www2";
  EXPECT_EQ(publica_en(www2, "2", true), v2);
  const fs::path enlazado = www2 / "objetos" / md5_grande.substr(0, 2) / md5_grande;
  {
    tvh::Fichero f(c / "grande.bin", tvh::Fichero::Modo::leer_escribir);
    f.escribe_en(0, "X", 1);
    f.cierra();
  }
  EXPECT_EQ(lee(enlazado).substr(0, 1), "X");
  // The next publication names the new bytes by their own digest, and the copies
  // of the first folder are untouched.
  auto v3 = publica_en(www2, "3", true);
  EXPECT_NE(v3["grande.bin"], v2["grande.bin"]);
  EXPECT_EQ(lee(objeto), grande);
}

// Each chunk of a chunked file as an object of its own, named by the chunk's
// digest: a chunk that did not change keeps its name from one version to the
// next. The whole file's object stays for launchers that do not know the key,
// unless the operator says so.
TEST(Publica, ObjetosPorTrozo) {
  CarpetaTemporal tmp;
  const fs::path c = tmp / "c", www = tmp / "www";
  std::string grande = bytes_azar(3 * TROZO + 10, 11);
  escribe(c / "grande.bin", grande);
  escribe(c / "chico.txt", "chico");
  auto publica_en = [&](const std::string& version, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--carpeta", c.string(), "--salida", (www / "manifest.json").string(),
                                     "--por-contenido", www.string(), "--base-url", "https://cdn.example/",
                                     "--trozo", std::to_string(TROZO), "--version", version, "--objetos-por-trozo"};
    args.insert(args.end(), extra.begin(), extra.end());
    Resultado r = publica(tmp, args);
    EXPECT_EQ(r.codigo, 0) << r.errores;
    return Json::parse(lee(www / "manifest.json"));
  };
  auto objeto = [&](const std::string& md5) { return www / "objetos" / md5.substr(0, 2) / md5; };
  auto trozos_de = [](const Json& m) {
    for (const Json& e : m["files"]) {
      if (e["path"] == "grande.bin") return e["chunks"].get<std::vector<std::string>>();
    }
    return std::vector<std::string>{};
  };
  const Json m1 = publica_en("1", {});
  for (const Json& e : m1["files"]) {
    if (e["path"] == "grande.bin") {
      EXPECT_EQ(claves(e), (std::vector<std::string>{"path", "size", "md5", "url", "chunks", "url_trozos"}));
      EXPECT_EQ(e["url_trozos"], "https://cdn.example/objetos/");
    } else {
      EXPECT_FALSE(e.contains("url_trozos")) << "a small file travels whole";
    }
  }
  const std::vector<std::string> t1 = trozos_de(m1);
  ASSERT_EQ(t1.size(), 4u);
  for (std::size_t k = 0; k < t1.size(); ++k) {
    EXPECT_EQ(lee(objeto(t1[k])), grande.substr(k * TROZO, TROZO)) << k;
  }
  EXPECT_EQ(lee(objeto(md5_hex(grande))), grande) << "the whole object, for older launchers";

  // One byte changed in the third chunk: only that chunk has a new name.
  grande[2 * TROZO + 7] ^= 1;
  escribe(c / "grande.bin", grande);
  const std::vector<std::string> t2 = trozos_de(publica_en("2", {}));
  ASSERT_EQ(t2.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(t2[k] == t1[k], k != 2) << k;
  EXPECT_EQ(lee(objeto(t2[2])), grande.substr(2 * TROZO, TROZO));

  // Without the whole object: no address of its own for older launchers.
  fs::remove_all(www);
  const Json m3 = publica_en("3", {"--solo-trozos"});
  for (const Json& e : m3["files"]) {
    if (e["path"] == "grande.bin") {
      EXPECT_FALSE(e.contains("url"));
    }
  }
  EXPECT_FALSE(fs::exists(objeto(md5_hex(grande))));
  for (const std::string& t : t2) EXPECT_TRUE(fs::exists(objeto(t))) << t;
  EXPECT_EQ(nombres_en(www / "objetos").size(), 4u + 1u);

  // Prepared apart and made live: the chunk objects are named, moved and listed.
  const fs::path prep = tmp / "prep", servida = tmp / "servida";
  fs::create_directories(servida);
  Resultado r = publica(tmp, {"--carpeta", c.string(), "--salida", (prep / "manifest.json").string(), "--por-contenido",
                              prep.string(), "--servida", servida.string(), "--base-url", "https://cdn.example/", "--trozo",
                              std::to_string(TROZO), "--objetos-por-trozo", "--solo-trozos"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  ResultadoProceso a = ejecuta(TVH_PUBLICA, {"--activa", (prep / "manifest.json").string(), "--servida", servida.string()}, {}, 60);
  ASSERT_EQ(a.codigo, 0) << a.error;
  std::set<std::string> lista;
  std::istringstream in(a.salida);
  for (std::string l; std::getline(in, l);) {
    // Windows' standard output ends lines with CR LF.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lista.insert(l);
  }
  std::set<std::string> esperada = {"objetos/" + md5_hex("chico").substr(0, 2) + "/" + md5_hex("chico")};
  for (const std::string& t : t2) esperada.insert("objetos/" + t.substr(0, 2) + "/" + t);
  EXPECT_EQ(lista, esperada);
  for (const std::string& rel : esperada) EXPECT_TRUE(fs::exists(servida / rel)) << rel;
}

// Making a prepared publication live without any server: what it refuses, with
// nothing new live, and what it does again when asked twice. (With real servers
// and a mirror, step by step as the guide has it: servidores_test.)
TEST(Publica, ActivaYHuerfanos) {
  CarpetaTemporal tmp;
  const fs::path c = tmp / "c", prep = tmp / "prep", www = tmp / "www";
  escribe(c / "a.txt", "uno");
  escribe(c / "b.txt", "dos");
  fs::create_directories(www);
  fs::create_directories(prep);
  const std::string m = (prep / "manifest.json").string();
  auto prepara = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--carpeta", c.string(), "--salida", m, "--por-contenido", prep.string(),
                                     "--servida", www.string(), "--base-url", "https://cdn.example/"};
    args.insert(args.end(), extra.begin(), extra.end());
    return publica(tmp, args);
  };
  const std::vector<std::string> activa = {"--activa", m, "--servida", www.string()};

  // Command lines that cannot work.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--activa", m},
           {"--activa", m, "--servida", www.string(), "--version", "1"},
           {"--activa", m, "--servida", (tmp / "no-existe").string()},
           {"--activa", m, "--servida", prep.string()},
           {"--huerfanos", www.string(), "--conserva", "0"},
           {"--carpeta", c.string(), "--salida", m, "--servida", www.string()},
           {"--carpeta", c.string(), "--salida", m, "--objetos-por-trozo"},
           {"--carpeta", c.string(), "--salida", m, "--por-contenido", prep.string(), "--base-url", "https://cdn.example/",
            "--solo-trozos"},
           {"--carpeta", c.string(), "--salida", (www / "manifest.json").string(), "--por-contenido", www.string(),
            "--servida", www.string(), "--base-url", "https://cdn.example/"},
       }) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(publica(tmp, args).codigo, 2);
  }
  EXPECT_FALSE(fs::exists(www / "manifest.json"));

  // Published by path: the files would change under names already live.
  escribe(tmp / "por-ruta" / "manifest.json", R"({"base_url": "./", "files": [
      {"path": "a.txt", "size": 3, "md5": "0a8f3ba4b5c2b5ad7a9bbb8b4b2f9b9e"}]})");
  Resultado r = publica(tmp, {"--activa", (tmp / "por-ruta" / "manifest.json").string(), "--servida", www.string()});
  EXPECT_EQ(r.codigo, 1);
  EXPECT_NE(r.errores.find("por su ruta"), std::string::npos) << r.errores;

  // An object neither prepared nor served: nothing goes live.
  ASSERT_EQ(prepara({"--version", "1"}).codigo, 0);
  const std::string md5_a = md5_hex("uno");
  fs::remove(prep / "objetos" / md5_a.substr(0, 2) / md5_a);
  r = publica(tmp, activa);
  EXPECT_EQ(r.codigo, 1);
  EXPECT_NE(r.errores.find("objetos/" + md5_a.substr(0, 2) + "/" + md5_a), std::string::npos) << r.errores;
  EXPECT_FALSE(fs::exists(www / "manifest.json"));

  // Without mirrors, one step. Again with the same bytes: nothing changes, no
  // second kept copy.
  ASSERT_EQ(prepara({"--version", "1"}).codigo, 0);
  r = publica(tmp, activa);
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_NE(r.errores.find("en línea"), std::string::npos) << r.errores;
  const Atributos antes = atributos(www / "manifest.json");
  r = publica(tmp, activa);
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_NE(r.errores.find("ya estaba en línea"), std::string::npos) << r.errores;
  EXPECT_EQ(atributos(www / "manifest.json").mtime_ns, antes.mtime_ns);
  EXPECT_EQ(nombres_en(www / "manifiestos"), std::set<std::string>{"manifest.json/000001-1.json"});

  // Orphans: only what publishing by content writes is judged; a folder with no
  // manifest is never cleaned.
  escribe(www / "objetos" / "LEEME.txt", "del operador");
  escribe(www / "objetos" / "ab" / ("ab" + std::string(30, 'C')), "mayúsculas: no es de tvh-publica");
  escribe(www / "objetos" / "cd" / ("ab" + std::string(30, '0')), "en otra carpeta");
  const std::string huerfano = "objetos/ef/ef" + std::string(30, '1');
  escribe(www / huerfano, "de una versión ya sin manifest");
  r = publica(tmp, {"--huerfanos", www.string(), "--borra"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_FALSE(fs::exists(www / huerfano));
  EXPECT_EQ(nombres_en(www / "objetos").size(), 2u + 3u) << "a.txt's and b.txt's objects and the three others";
  CarpetaTemporal vacia;
  escribe(vacia / "objetos" / "ef" / ("ef" + std::string(30, '1')), "x");
  r = publica(vacia, {"--huerfanos", vacia.ruta().string(), "--borra"});
  EXPECT_EQ(r.codigo, 1);
  EXPECT_NE(r.errores.find("ningún manifest"), std::string::npos) << r.errores;
  EXPECT_TRUE(fs::exists(vacia / "objetos" / "ef" / ("ef" + std::string(30, '1'))));
}

}  // namespace
}  // namespace tvh::prueba
