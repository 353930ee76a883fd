// Where files come from: base_url and the manifest's mirrors, failures rested.
#include "engine/fuentes.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

TEST(Fuentes, EspejosDelManifest) {
  struct Caso {
    Json mirrors;
    std::vector<std::string> bases;
    std::size_t avisos;
  };
  const std::string b = "https://cdn.ejemplo.org/files/";
  const Caso casos[] = {
      {nullptr, {b}, 0},
      {Json::array(), {b}, 0},
      {"https://otro.org/", {b}, 1},  // not a list: base_url alone, as older launchers do
      {Json{"https://otro.org/t", "../espejo", "http://viejo.org/"},
       {b, "https://otro.org/t/", "https://cdn.ejemplo.org/espejo/", "http://viejo.org/"},
       0},
      {Json{"ftp://otro.org/", 7, "https://cdn.ejemplo.org/files", "https://otro.org/", "https://otro.org"},
       {b, "https://otro.org/"},
       4},
  };
  for (const Caso& c : casos) {
    Json doc{{"base_url", "files/"}, {"files", Json::array()}};
    if (!c.mirrors.is_null()) doc["mirrors"] = c.mirrors;
    std::vector<std::string> avisos;
    EXPECT_EQ(bases_de(*Manifest::de_json(doc), "https://cdn.ejemplo.org/manifest.json",
                       [&](const std::string& t) { avisos.push_back(t); }),
              c.bases)
        << c.mirrors.dump();
    EXPECT_EQ(avisos.size(), c.avisos) << c.mirrors.dump();
  }
}

TEST(Fuentes, TurnosYDescansos) {
  RelojFalso reloj;
  Fuentes f({"http://a/", "http://b/", "http://c/"}, reloj);
  EXPECT_EQ(f.elige(), 0u);
  EXPECT_EQ(f.elige(), 1u);
  EXPECT_EQ(f.elige(), 2u);
  EXPECT_EQ(f.elige(), 0u);

  f.falla(1);
  EXPECT_TRUE(f.otra_disponible(1));
  for (int i = 0; i < 4; ++i) EXPECT_NE(f.elige(), 1u);
  reloj.avanza(31);
  std::set<std::size_t> vistas;
  for (int i = 0; i < 3; ++i) vistas.insert(f.elige());
  EXPECT_EQ(vistas.size(), 3u) << "rested 30 s, then back in turn";


  // A rest doubles with each failure in a row, up to 5 minutes; a success starts over.
  Fuentes d({"http://a/", "http://b/"}, reloj);
  auto descansa = [&](double segundos) {
    reloj.avanza(segundos - 1);
    const bool aun = !d.otra_disponible(0);
    reloj.avanza(2);
    return aun && d.otra_disponible(0);
  };
  d.falla(1);
  EXPECT_TRUE(descansa(30));
  d.falla(1);
  EXPECT_TRUE(descansa(60));
  d.responde(1);
  d.falla(1);
  EXPECT_TRUE(descansa(30));
  for (int i = 0; i < 12; ++i) d.falla(1);
  EXPECT_TRUE(descansa(300));

  // Every one resting: the one whose rest ends first, never a wait.
  d.responde(0);
  d.responde(1);
  d.falla(1);
  reloj.avanza(5);
  d.falla(0);
  EXPECT_FALSE(d.otra_disponible(0));
  EXPECT_EQ(d.elige(), 1u);
}

TEST(Fuentes, DireccionDeUnaEntradaEnCadaFuente) {
  const Json doc{{"base_url", "https://a.org/t/"},
                 {"mirrors", Json{"https://b.org/"}},
                 {"files", Json{{{"path", "Data/ñ x.MPQ"}},
                                {{"path", "o"}, {"url", "https://a.org/t/objetos/ab/abc"}},
                                {{"path", "p"}, {"url", "https://cdn.otro.org/p"}}}}};
  std::shared_ptr<const Manifest> m = Manifest::de_json(doc);
  RelojFalso reloj;
  Fuentes f(bases_de(*m, "https://a.org/manifest.json", {}), reloj);
  EXPECT_EQ(f.url(0, m->entrada(0)), "https://a.org/t/Data/%C3%B1%20x.MPQ");
  EXPECT_EQ(f.url(1, m->entrada(0)), "https://b.org/Data/%C3%B1%20x.MPQ");
  // By content: the object's place under each store.
  EXPECT_EQ(f.url(1, m->entrada(1)), "https://b.org/objetos/ab/abc");
  // An address elsewhere has that one source.
  EXPECT_FALSE(f.en_todas(m->entrada(2)));
  EXPECT_EQ(f.url(1, m->entrada(2)), "https://cdn.otro.org/p");
}

}  // namespace
}  // namespace tvh::prueba
