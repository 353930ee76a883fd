/*
 * Checks the hash cache from the bottom up: MD5 of a file in blocks, the table of records, the
 * JSON text they are kept as, and the object that ties them to an install folder. CacheHashes
 * takes its records from .tvh/hashes.json, ok() weighs one against a file's size and time,
 * apunta() puts a new one in and guarda() writes them back. The Cache fixture gives these tests a
 * temporary folder and collects the log lines. The TextoCache tests go straight to the reader and
 * the writer, so every shape of record can be followed through a round trip without an install
 * folder.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include <tuple>

#include "engine/cache.h"
#include "engine/motor.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

// 10 MiB gives two blocks of 4 MiB and a last one of 2 MiB. The callback gets the size of each
// block, not a running total.
TEST(Md5Fichero, BloquesDe4MiBConAvanceYPausa) {
  CarpetaTemporal t;
  std::string datos = prueba::bytes_azar(10 * 1048576, 1);
  prueba::escribe(t / "f", datos);
  std::vector<std::int64_t> bloques;
  EXPECT_EQ(md5_fichero(t / "f", nullptr, [&](std::int64_t n) { bloques.push_back(n); }), md5_hex(datos));
  EXPECT_EQ(bloques, (std::vector<std::int64_t>{4194304, 4194304, 2097152}));

  // The flag is up before the call, yet one block is still hashed and reported before Pausado
  // comes out, so a pause can take up to a block to be noticed.
  Bandera parar;
  parar.pon();
  bloques.clear();
  EXPECT_THROW(md5_fichero(t / "f", &parar, [&](std::int64_t n) { bloques.push_back(n); }), Pausado);
  EXPECT_EQ(bloques, (std::vector<std::int64_t>{4194304}));

  // An empty file hashes even while paused and reports no block.
  prueba::escribe(t / "vacio", "");
  bloques.clear();
  EXPECT_EQ(md5_fichero(t / "vacio", &parar, [&](std::int64_t n) { bloques.push_back(n); }),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(bloques.empty());
  EXPECT_THROW(md5_fichero(t / "no-existe"), Error);
}

class Cache : public ::testing::Test {
 protected:
  // Each call builds a new object over the same folder, so a second call shows what a save left on
  // disk and not what the first object held in memory.
  std::unique_ptr<CacheHashes> cache() {
    return std::make_unique<CacheHashes>(t.ruta(), 1048576, [this](const std::string& l) { logs.push_back(l); });
  }
  // Joins both parts into the single count of nanoseconds the records keep: 1700000000 s and 500
  // ns become 1700000000000000500.
  void fija_hora(const fs::path& p, std::int64_t seg, long ns) {
    prueba::fija_hora_ns(p, seg * 1000000000 + ns);
  }
  CarpetaTemporal t;
  std::vector<std::string> logs;
};

TEST_F(Cache, RespuestasSegunTamanoHoraYDigest) {
  prueba::escribe(t / "a", "hola");
  fija_hora(t / "a", 1700000000, 500);
  // Only "a" fits the file. Each other record differs in one thing: no digest, a time in
  // floating-point seconds, a size of 5 for 4 bytes, or a time 100 ns later.
  prueba::escribe(t / ".tvh" / "hashes.json",
                  R"({"a": [4, 1700000000000000500, "bueno"],
                      "dos": [4, 1700000000000000500],
                      "flotante": [4, 1700000000.0000005, "bueno"],
                      "tam": [5, 1700000000000000500, "bueno"],
                      "hora": [4, 1700000000000000600, "bueno"]})");
  auto c = cache();
  // Three answers: true for a match, false for known bad, and nullopt when the record cannot tell.
  // Every case looks at the same file, so the record alone makes the difference.
  const std::pair<const char*, std::optional<bool>> casos[] = {
      {"a", true}, {"dos", std::nullopt}, {"flotante", std::nullopt},
      {"tam", std::nullopt}, {"hora", std::nullopt}, {"sin-registro", std::nullopt},
  };
  for (const auto& [rel, esperado] : casos) EXPECT_EQ(c->ok(rel, t / "a", "bueno"), esperado) << rel;
  EXPECT_EQ(c->ok("a", t / "a", "otro-digest"), false) << "the manifest published a new digest";
  EXPECT_EQ(c->ok("a", t / "no-existe", "bueno"), false) << "a missing file is known bad";
}

TEST_F(Cache, ApuntaYGuardaDeFormaAtomicaYLegible) {
  prueba::escribe(t / "_retail_" / "\xC3\xB1.txt", "abc");
  // The launcher's own folder, which its engine makes before a save.
  fs::create_directories(t / ".tvh");
  auto c = cache();
  c->apunta("_retail_/\xC3\xB1.txt", t / "_retail_" / "\xC3\xB1.txt", "900150983cd24fb0d6963f7d28e17f72");
  c->guarda();
  std::string texto = prueba::lee(t / ".tvh" / "hashes.json");
  EXPECT_EQ(texto.find('\n'), std::string::npos);
  EXPECT_NE(texto.find("_retail_/\\u00f1.txt"), std::string::npos) << texto;
  EXPECT_FALSE(fs::exists(t / ".tvh" / "hashes.tmp"));
  Json j = Json::parse(texto);
  Atributos a = atributos(t / "_retail_" / "\xC3\xB1.txt");
  // The caller gave only the digest; size and time come from the file itself, here the 3 bytes of
  // "abc" and its own mtime.
  EXPECT_EQ(j["_retail_/\xC3\xB1.txt"], Json::array({3, a.mtime_ns, "900150983cd24fb0d6963f7d28e17f72"}));
  EXPECT_EQ(cache()->ok("_retail_/\xC3\xB1.txt", t / "_retail_" / "\xC3\xB1.txt",
                        "900150983cd24fb0d6963f7d28e17f72"),
            true);
}

TEST_F(Cache, FicheroCorruptoEsCacheVaciaYSeReemplaza) {
  // Broken JSON, and two texts that are valid JSON but no object.
  for (const char* malo : {"{roto", "[1,2,3]", "\"x\""}) {
    prueba::escribe(t / ".tvh" / "hashes.json", malo);
    EXPECT_TRUE(cache()->registros().empty()) << malo;
  }
  auto c = cache();
  prueba::escribe(t / "a", "x");
  c->apunta("a", t / "a", "d");
  c->guarda();
  EXPECT_EQ(cache()->registros().size(), 1u);
}

// Printed back as read, a record nested 100 000 levels deep would overflow the
// stack of every later run.
TEST_F(Cache, RegistroDemasiadoHondoSeDescartaNoSeReescribe) {
  const std::string hondo = std::string(100000, '[') + std::string(100000, ']');
  // "raro" is the deep value itself and "z" hides it inside an array. Both go, which leaves "a"
  // and "otro".
  prueba::escribe(t / ".tvh" / "hashes.json",
                  "{\"raro\":" + hondo + ",\"a\":[1,2,\"d\"],\"otro\":{\"k\":[1]},\"z\":[" + hondo + "]}");
  auto c = cache();
  EXPECT_EQ(c->registros().size(), 2u);
  EXPECT_TRUE(c->registros().at("a").valido);
  EXPECT_FALSE(c->registros().at("otro").valido) << "an unknown but sane shape is kept as read";
  // Nothing was noted since the load, but the save must still write, or the deep records would
  // stay in the file.
  c->guarda();
  EXPECT_EQ(nlohmann::json::parse(prueba::lee(t / ".tvh" / "hashes.json")),
            nlohmann::json::parse("{\"a\":[1,2,\"d\"],\"otro\":{\"k\":[1]}}"));
}

TEST_F(Cache, GuardarImposibleSeAnotaYSigue) {
  // An install folder that is a file makes the save fail, even for root.
  prueba::escribe(t / "archivo", "no soy una carpeta");
  CacheHashes c(t / "archivo", 1048576, [this](const std::string& l) { logs.push_back(l); });
  c.guarda();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("no se pudo guardar la cache: ", 0), 0u) << logs[0];
}

// The table grows many times over while records are put, replaced and taken out;
// every key must keep finding its own record.
TEST(TablaCache, CadaClaveEncuentraSuRegistroAlCrecerReemplazarYBorrar) {
  TablaCache t;
  EXPECT_EQ(t.find("nada"), t.end());
  for (int i = 0; i < 3000; ++i) t.insert_or_assign("Data/f" + std::to_string(i), RegistroCache{i, i, "a", true, {}, 0, {}});
  // Replacing must not add entries: every third key gets digest "b" and keeps its size, and the
  // table still holds 3000.
  for (int i = 0; i < 3000; i += 3) t.insert_or_assign("Data/f" + std::to_string(i), RegistroCache{i, -i, "b", true, {}, 0, {}});
  std::set<std::string> fuera;
  for (int i = 0; i < 3000; i += 7) fuera.insert("Data/f" + std::to_string(i));
  // Taking out a key that is not there must change nothing, the count included.
  fuera.insert("no estaba");
  t.erase(fuera);
  // The multiples of 7 from 0 to 2996 are 429 keys.
  EXPECT_EQ(t.size(), 3000u - 429u);
  for (int i = 0; i < 3000; ++i) {
    const std::string k = "Data/f" + std::to_string(i);
    if (i % 7 == 0) {
      EXPECT_EQ(t.count(k), 0u) << k;
      EXPECT_THROW(t.at(k), std::out_of_range);
      continue;
    }
    ASSERT_EQ(t.count(k), 1u) << k;
    EXPECT_EQ(t.at(k).tam, i);
    EXPECT_EQ(t.at(k).md5, i % 3 == 0 ? "b" : "a") << k;
    EXPECT_EQ(t.find(k)->first, k);
  }
  // A prefix of every key, but never a key itself.
  EXPECT_EQ(t.count("Data/f"), 0u);
}

TEST(TextoCache, LoLeidoSeEscribeEnUnaLineaYSeVuelveALeerIgual) {
  const std::string hondo = std::string(70, '[') + std::string(70, ']');
  const auto leida = lee_cache(R"({"a": [4, 1700000000000000500, "bueno"], "\u00f1": [0, -1, ""],
                                   "dos": [4, 5], "flotante": [4, 1.5, "x"], "objeto": {"k": [null]},
                                   "hondo": )" + hondo + "}");
  ASSERT_EQ(leida.size(), 5u) << "the record nested past any sane shape is dropped";
  EXPECT_TRUE(leida.at("a").valido);
  EXPECT_FALSE(leida.at("dos").valido);

  const std::string texto = texto_cache(leida);
  EXPECT_EQ(texto.find('\n'), std::string::npos);
  EXPECT_NE(texto.find(R"("\u00f1":[0,-1,""])"), std::string::npos) << texto;
  const auto otra = lee_cache(texto);
  ASSERT_EQ(otra.size(), leida.size());
  for (const auto& [clave, r] : leida) {
    const RegistroCache& s = otra.at(clave);
    EXPECT_EQ(s.valido, r.valido) << clave;
    EXPECT_EQ(std::tie(s.tam, s.mtime_ns, s.md5), std::tie(r.tam, r.mtime_ns, r.md5)) << clave;
    // The typed fields cannot hold a shape such as "objeto", so crudo must come back equal too, or
    // a rewrite would alter the record.
    EXPECT_EQ(s.crudo, r.crudo) << clave;
  }
  EXPECT_EQ(texto_cache({}), "{}");
}

// A chunked file's record may carry its chunk digests; only whole ones of a
// positive chunk size make a record, any other fifth element another shape.
TEST(TextoCache, RegistroConLosResumenesDeSusTrozos) {
  const std::string d1(32, 'a'), d2 = "0123456789abcdef0123456789abcdef";
  // The five elements are size, time, digest, chunk size and the chunk digests run together, 32
  // lowercase hex digits each. The bad ones have 3 digits, capitals, a chunk size of 0, no
  // digests, or a sixth element.
  const auto leida = lee_cache(R"({"t": [9, 7, "m", 4, ")" + d1 + d2 + R"("], "sin": [9, 7, "", 4, ")" + d1 + R"("],
      "corto": [9, 7, "m", 4, "abc"], "mayus": [9, 7, "m", 4, ")" + std::string(32, 'A') + R"("],
      "cero": [9, 7, "m", 0, ")" + d1 + R"("], "cuatro": [9, 7, "m", 4], "seis": [9, 7, "m", 4, ")" + d1 + R"(", 1]})");
  ASSERT_EQ(leida.size(), 7u);
  EXPECT_TRUE(leida.at("t").valido);
  EXPECT_EQ(leida.at("t").trozo, 4);
  EXPECT_EQ(leida.at("t").trozos, d1 + d2);
  EXPECT_TRUE(leida.at("sin").valido) << "proven by its chunks alone";
  // These stay in the table as unknown shapes, which is why all seven are counted above.
  for (const char* otra : {"corto", "mayus", "cero", "cuatro", "seis"}) EXPECT_FALSE(leida.at(otra).valido) << otra;
  const std::string texto = texto_cache(leida);
  EXPECT_NE(texto.find(R"("t":[9,7,"m",4,")" + d1 + d2 + R"("])"), std::string::npos) << texto;
  const auto otra = lee_cache(texto);
  for (const auto& [clave, r] : leida) {
    const RegistroCache& s = otra.at(clave);
    EXPECT_EQ(std::tie(s.valido, s.trozo, s.trozos, s.crudo), std::tie(r.valido, r.trozo, r.trozos, r.crudo)) << clave;
  }
}

// A whole client's cache crosses the writer's pieces and the reader's blocks many
// times; read from the file it gives the same records, and a file cut short
// gives none (and a line), never a part taken for the whole.
TEST(TextoCache, EnPiezasYPorBloquesComoEnteroYUnCorteNoDaNada) {
  TablaCache grande;
  for (std::int64_t i = 0; i < 40000; ++i) {
    grande.insert_or_assign("_retail_/Data/carpeta" + std::to_string(i / 300) + "/f" + std::to_string(i) + ".bin",
                            RegistroCache{i, 1700000000000000000 + i, md5_hex(std::to_string(i)), true, {}, 0, {}});
  }
  std::vector<std::size_t> piezas;
  std::string texto;
  // The text arrives in pieces, which joined in order make the whole; more than two of them show
  // that it was really split.
  escribe_cache(grande, [&](std::string_view p) {
    piezas.push_back(p.size());
    texto += p;
  });
  EXPECT_GT(piezas.size(), 2u);

  prueba::CarpetaTemporal t;
  prueba::escribe(t / "hashes.json", texto);
  std::vector<std::string> logs;
  auto log = [&](const std::string& l) { logs.push_back(l); };
  {
    Fichero f(t / "hashes.json", Fichero::Modo::leer);
    const TablaCache leida = lee_cache(f, log);
    ASSERT_EQ(leida.size(), grande.size());
    for (const auto& [clave, r] : grande) EXPECT_EQ(leida.at(clave).md5, r.md5) << clave;
  }
  EXPECT_TRUE(logs.empty());
  // The first half holds thousands of complete records, yet none may be returned.
  prueba::escribe(t / "cortado.json", texto.substr(0, texto.size() / 2));
  Fichero f(t / "cortado.json", Fichero::Modo::leer);
  EXPECT_TRUE(lee_cache(f, log).empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("cache de hashes ilegible, se vuelve a calcular: ", 0), 0u) << logs[0];
}

}  // namespace
}  // namespace tvh
