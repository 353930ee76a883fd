#include "engine/manifest.h"

#include <gtest/gtest.h>

#include "engine/motor.h"
#include "platform/error.h"

namespace tvh {
namespace {

TEST(RutaSegura, AceptaRutasDentroDeLaCarpeta) {
  const fs::path raiz = "/juego";
  const std::pair<const char*, fs::path> casos[] = {
      {"_retail_/Data/data.000", raiz / "_retail_" / "Data" / "data.000"},
      {"_retail_\\Data\\data.000", raiz / "_retail_" / "Data" / "data.000"},
      {"./_retail_//x", raiz / "_retail_" / "x"},
      {"a..b/c", raiz / "a..b" / "c"},
      {"Interface/Mi Carpeta/\xC3\xB1.txt", raiz / "Interface" / "Mi Carpeta" / ruta_de_utf8("\xC3\xB1.txt")},
      // Near misses of the names Windows cannot hold or that belong to the launcher.
      {"console.txt", raiz / "console.txt"},
      {"COM10/LPT/auxiliar", raiz / "COM10" / "LPT" / "auxiliar"},
      {"com\xC2\xB9x", raiz / ruta_de_utf8("com\xC2\xB9x")},
      {" a/.b", raiz / " a" / ".b"},
      {"Data/.tvh/x", raiz / "Data" / ".tvh" / "x"},
      {".tvh2/x", raiz / ".tvh2" / "x"},
      {"x.partes/a.tmp.bak", raiz / "x.partes" / "a.tmp.bak"},
      {"tmp/part", raiz / "tmp" / "part"},
  };
  for (const auto& [rel, esperado] : casos) EXPECT_EQ(ruta_segura(raiz, rel), esperado) << rel;
}

TEST(RutaSegura, RechazaLoQueSaleDeLaCarpetaChocaONoCabeEnWindows) {
  // The path, then how the error shows it when that differs (control characters
  // escaped, so that the message stays one whole line).
  const std::pair<std::string, std::string> casos[] = {
      // Outside the install folder.
      {"", ""}, {"/etc/x", ""}, {"\\Windows\\x", ""}, {"//server/share/x", ""}, {"C:/x", ""}, {"a/b:c", ""},
      {"../x", ""}, {"a/../../x", ""}, {"a/..", ""}, {".", ""}, {"./", ""},
      // Control characters: JSON can carry a NUL, which would cut the name short.
      {std::string("a\0b", 3), "a\\u0000b"}, {"a\tb", "a\\u0009b"}, {"x/y\n", "x/y\\u000a"},
      {"a\x1F", "a\\u001f"}, {"a\x7F", "a\\u007f"},
      // Characters Windows refuses in names.
      {"a<b", ""}, {"a>b", ""}, {"a\"b", ""}, {"a|b", ""}, {"Data/a?", ""}, {"*.mpq", ""},
      // Device names, in any folder, with or without an extension.
      {"CON", ""}, {"con.txt", ""}, {"Lpt1.dat", ""}, {"Data/nul", ""}, {"aux.tar.gz", ""}, {"prn", ""},
      {"COM9/x", ""}, {"com\xC2\xB9", ""}, {"LPT\xC2\xB3.log", ""}, {"con .txt", ""}, {"CONIN$", ""},
      {"Data/conout$.txt", ""}, {"Conin$ .log", ""},
      // A final dot or space, which Windows drops from the name.
      {"a./b", ""}, {"a/b.", ""}, {"a /b", ""}, {"a/b ", ""}, {"...", ""},
      // The launcher's own folder.
      {".tvh/hashes.json", ""}, {".TVH\\version.txt", ""}, {"./.Tvh//x", ""}, {".tvh", ""},
      // The side files of another entry's download.
      {"Data/x.part", ""}, {"Data/X.PART.json", ""}, {"a.tmp", ""}, {"A.TmP", ""}, {"x.part.json.tmp", ""},
      {"x.part/y", ""},
  };
  for (const auto& [rel, mostrada] : casos) {
    try {
      ruta_segura("/juego", rel);
      ADD_FAILURE() << "aceptada: " << ::testing::PrintToString(rel);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "ruta no valida en el manifest: '" + (mostrada.empty() ? rel : mostrada) + "'");
    }
  }
}

TEST(RutaSegura, ClaveComunDeLasRutasQueNombranUnFichero) {
  const std::pair<const char*, const char*> casos[] = {
      {"Data/X.MPQ", "DATA/X.MPQ"},
      {".\\_Retail_//Data\\", "_RETAIL_/DATA"},
      {"a..B/c", "A..B/C"},
      // Letters beyond ASCII in the case Windows compares them by: n with tilde,
      // e acute, Cyrillic zhe.
      {"Interface/monta\xC3\xB1" "a.txt", "INTERFACE/MONTA\xC3\x91" "A.TXT"},
      {"\xC3\xA9\xD0\xB6", "\xC3\x89\xD0\x96"},
      // A byte that starts no valid sequence goes as it is.
      {"a\xFF", "A\xFF"},
  };
  for (const auto& [rel, clave] : casos) EXPECT_EQ(clave_de_ruta(rel), clave) << rel;
}

// Every side file of a download must fit beside its entry: ".part.json.tmp" is
// the longest suffix, and 255 bytes the longest name.
TEST(RutaSegura, NombresQueNoCabenConSusArchivosDeDescarga) {
  const std::string cabe(241, 'n'), no_cabe(242, 'n');
  EXPECT_NO_THROW(ruta_segura("/juego", "Data/" + cabe));
  EXPECT_NO_THROW(ruta_segura("/juego", std::string(255, 'c') + "/x"));
  try {
    ruta_segura("/juego", "Data/" + no_cabe);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ruta no valida en el manifest: 'Data/" + no_cabe + "' (nombre de más de 241 bytes)");
  }
  EXPECT_THROW(ruta_segura("/juego", std::string(256, 'c') + "/x"), Error);
}

TEST(RutaSegura, RutasVistasEncuentraLaAnteriorAunqueLaTablaCrezca) {
  std::vector<std::string> rutas;
  for (int i = 0; i < 1000; ++i) rutas.push_back("Data/sub" + std::to_string(i % 7) + "/f" + std::to_string(i));
  RutasVistas vistas;  // no estimate: the table grows many times
  for (const std::string& r : rutas) vistas.anota(r);
  EXPECT_EQ(vistas.busca("data\\SUB4\\F500"), std::nullopt);  // f500 is in sub3
  EXPECT_EQ(vistas.busca("./data//SUB3/F3"), "Data/sub3/f3");
  EXPECT_EQ(vistas.busca("Data/sub5/f999"), "Data/sub5/f999");
  try {
    vistas.anota("DATA/Sub5/F509");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ruta repetida en el manifest: 'DATA/Sub5/F509' (ya está como 'Data/sub5/f509')");
  }
  vistas.anota("Data/sub5/f509.mpq");
}

// The system reads a name only up to a byte 0: the path would name another file
// (or the install folder) than the one the manifest wrote.
TEST(RutaSegura, RechazaUnByteCero) {
  using namespace std::string_literals;
  for (const std::string& rel : {"\0"s, "a.txt\0.old"s, "sub/\0"s, "\0/x"s}) {
    try {
      ruta_segura("/juego", rel);
      ADD_FAILURE() << "aceptada: " << Json(rel).dump();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("ruta no valida en el manifest: '", 0), 0u) << e.what();
    }
  }
}

TEST(Manifest, EnterosYTextos) {
  Json e = Json::parse(R"({"size": "12345678901", "n": 7, "neg": -1, "mal": "12a", "f": 1.5, "md5": "ab"})");
  EXPECT_EQ(entero_de(e, "size"), 12345678901);
  EXPECT_EQ(entero_de(e, "n"), 7);
  for (const char* k : {"neg", "mal", "f", "falta"}) {
    try {
      entero_de(e, k);
      ADD_FAILURE() << k;
    } catch (const Error& err) {
      EXPECT_NE(std::string(err.what()).find(std::string("'") + k + "'"), std::string::npos) << err.what();
    }
  }
  EXPECT_EQ(texto_de(e, "md5"), "ab");
  EXPECT_THROW(texto_de(e, "path"), Error);
  EXPECT_EQ(trozo_de(Json::object()), 67108864);
  EXPECT_EQ(trozo_de(Json{{"chunk", 0}}), 67108864);
  EXPECT_EQ(trozo_de(Json{{"chunk", nullptr}}), 67108864);
  EXPECT_EQ(trozo_de(Json{{"chunk", 1048576}}), 1048576);
}

// The block map's key is optional and never a fault: a value that is no text is
// as if it were absent.
TEST(Manifest, ClaveDelMapaDeBloques) {
  const auto m = Manifest::lee(R"({"files": [
      {"path": "a", "size": 1, "md5": "0cc175b9c0f1b6a831c399e269772661", "mapa": "manifest.json.mapas/0c/x.mapa"},
      {"path": "b", "size": 1, "md5": "0cc175b9c0f1b6a831c399e269772661", "mapa": 7},
      {"path": "c", "size": 1, "md5": "0cc175b9c0f1b6a831c399e269772661"}]})");
  ASSERT_EQ(m->entradas().size(), 3u);
  EXPECT_EQ(m->entrada(0).mapa, "manifest.json.mapas/0c/x.mapa");
  EXPECT_EQ(m->entrada(0).ruta, "a");
  for (std::uint32_t i : {1u, 2u}) {
    EXPECT_EQ(m->entrada(i).mapa, "");
    EXPECT_EQ(m->fallos(m->entrada(i)), nullptr);
  }
}

TEST(Manifest, CodificaRutaYResuelveDirecciones) {
  EXPECT_EQ(codifica_ruta("Interface/Mi Carpeta/\xC3\xB1.txt"), "Interface/Mi%20Carpeta/%C3%B1.txt");
  EXPECT_EQ(codifica_ruta("a\\b~c_d-e.f"), "a%5Cb~c_d-e.f");
  const char* base = "https://cdn.ejemplo.org/cdn/manifest.json";
  const std::pair<const char*, const char*> casos[] = {
      {"files", "https://cdn.ejemplo.org/cdn/files"},
      {"files/", "https://cdn.ejemplo.org/cdn/files/"},
      {"", "https://cdn.ejemplo.org/cdn/manifest.json"},
      {"../otra/", "https://cdn.ejemplo.org/otra/"},
      {"/raiz/", "https://cdn.ejemplo.org/raiz/"},
      {"//espejo.org/x", "https://espejo.org/x"},
      {"http://otro.org/a/./b/../c", "http://otro.org/a/c"},
      {"?v=2", "https://cdn.ejemplo.org/cdn/manifest.json?v=2"},
      {"TORVENHOLD-Launcher.exe", "https://cdn.ejemplo.org/cdn/TORVENHOLD-Launcher.exe"},
  };
  for (const auto& [ref, esperado] : casos) EXPECT_EQ(resuelve_url(base, ref), esperado) << ref;
}

TEST(Manifest, BaseYDireccionDeCadaEntrada) {
  ColaEventos cola;
  auto motor = [&](Json m) {
    return std::make_unique<Motor>(std::move(m), "https://cdn.ejemplo.org/cdn/manifest.json", "/juego", cola,
                                   [](const std::string&) {});
  };
  auto base = [](const Json& j) {
    return bases_de(*Manifest::de_json(j), "https://cdn.ejemplo.org/cdn/manifest.json", {}).at(0);
  };
  EXPECT_EQ(base(Json{{"base_url", "files"}}), "https://cdn.ejemplo.org/cdn/files/");
  EXPECT_EQ(base(Json{{"base_url", "files/"}}), "https://cdn.ejemplo.org/cdn/files/");
  EXPECT_EQ(base(Json{{"base_url", "https://espejo.org/t"}}), "https://espejo.org/t/");
  EXPECT_EQ(base(Json::object()), "https://cdn.ejemplo.org/cdn/manifest.json/");
  const Json doc{{"base_url", "files/"},
                 {"chunk", 1048576},
                 {"files", Json{{{"path", "a b/\xC3\xB1"}, {"url", "https://espejo.org/x"}},
                                {{"path", "Interface/Mi Carpeta/\xC3\xB1.txt"}, {"url", "mirror/x"}}}}};
  EXPECT_NO_THROW(motor(doc));
  std::shared_ptr<const Manifest> leido = Manifest::de_json(doc);
  EXPECT_EQ(leido->trozo(), 1048576);
  const Fuentes fuentes(bases_de(*leido, "https://cdn.ejemplo.org/cdn/manifest.json", {}), reloj_sistema());
  EXPECT_EQ(fuentes.url(0, leido->entrada(0)), "https://espejo.org/x");
  EXPECT_EQ(fuentes.url(0, leido->entrada(1)), "https://cdn.ejemplo.org/cdn/files/Interface/Mi%20Carpeta/%C3%B1.txt");
  EXPECT_THROW(motor(Json{{"chunk", "grande"}}), Error);
}

}  // namespace
}  // namespace tvh
