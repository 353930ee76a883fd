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

// A file whose chunks are objects of their own: each chunk's object under each
// store, as an object's address moves; a folder elsewhere has that one source.
// Anything but an absolute folder address (or an entry without chunks) travels
// as before.
TEST(Fuentes, DireccionDeLosTrozosEnCadaFuente) {
  const std::string t0(32, 'a'), t1 = "bc" + std::string(30, '1');
  const Json trozos = Json{t0, t1};
  const Json doc{{"base_url", "https://a.org/t/"},
                 {"mirrors", Json{"https://b.org/"}},
                 {"chunk", 2},
                 {"files", Json{{{"path", "g"}, {"size", 3}, {"md5", t0}, {"chunks", trozos}, {"url_trozos", "https://a.org/t/objetos/"}},
                                {{"path", "h"}, {"size", 3}, {"md5", t0}, {"chunks", trozos}, {"url_trozos", "https://cdn.otro.org/o/"}},
                                {{"path", "i"}, {"size", 3}, {"md5", t0}, {"chunks", trozos}, {"url_trozos", "objetos/"}},
                                {{"path", "j"}, {"size", 3}, {"md5", t0}, {"chunks", trozos}, {"url_trozos", "https://a.org/t/objetos"}},
                                {{"path", "k"}, {"size", 3}, {"md5", t0}, {"url_trozos", "https://a.org/t/objetos/"}}}}};
  std::shared_ptr<const Manifest> m = Manifest::de_json(doc);
  RelojFalso reloj;
  Fuentes f(bases_de(*m, "https://a.org/manifest.json", {}), reloj);
  ASSERT_TRUE(Fuentes::por_trozos(m->entrada(0)));
  EXPECT_TRUE(f.en_todas(m->entrada(0)));
  EXPECT_EQ(f.url_trozo(0, m->entrada(0), 0), "https://a.org/t/objetos/aa/" + t0);
  EXPECT_EQ(f.url_trozo(1, m->entrada(0), 1), "https://b.org/objetos/bc/" + t1);
  EXPECT_FALSE(f.en_todas(m->entrada(1)));
  EXPECT_EQ(f.url_trozo(1, m->entrada(1), 1), "https://cdn.otro.org/o/bc/" + t1);
  for (std::uint32_t i : {2u, 3u, 4u}) EXPECT_FALSE(Fuentes::por_trozos(m->entrada(i))) << i;
}

// What each store really delivers decides: stores close to the best take turns, a
// much slower one gets nothing while it is known to be slow, and is tried again
// once that knowledge is old.
TEST(Fuentes, ElTrabajoVaALasRapidas) {
  RelojFalso reloj;
  Fuentes f({"http://a/", "http://b/", "http://c/"}, reloj);
  EXPECT_EQ(f.caudal(0), 0.0) << "nothing measured yet";
  f.mide(0, 50'000'000, 1);
  f.mide(1, 30'000'000, 1);
  f.mide(2, 6'000, 1);
  EXPECT_DOUBLE_EQ(f.caudal(0), 50e6);
  std::vector<std::size_t> vistas;
  for (int i = 0; i < 6; ++i) {
    vistas.push_back(f.elige());
    f.suelta(vistas.back());
  }
  EXPECT_EQ(vistas, (std::vector<std::size_t>{0, 1, 0, 1, 0, 1}));

  // The fast one resting: the next best, never the slow one while another is there.
  auto elige_y_suelta = [&] {
    const std::size_t i = f.elige();
    f.suelta(i);
    return i;
  };
  f.falla(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(elige_y_suelta(), 1u);
  f.falla(1);
  EXPECT_EQ(elige_y_suelta(), 2u) << "the slow one rather than a wait";

  // A minute later nothing is known any more: each is tried again, one request at a time.
  reloj.avanza(301);
  f.responde(0);
  f.responde(1);
  std::set<std::size_t> probadas;
  for (int i = 0; i < 3; ++i) probadas.insert(f.elige());
  EXPECT_EQ(probadas.size(), 3u);
}

// A store not measured yet gets one request, and no other until it says how fast it
// is, while a measured one is there.
TEST(Fuentes, UnaNuevaSePruebaConUnaPeticion) {
  RelojFalso reloj;
  Fuentes f({"http://a/", "http://b/"}, reloj);
  f.mide(0, 10'000'000, 1);
  EXPECT_EQ(f.elige(), 0u);
  EXPECT_EQ(f.elige(), 1u) << "the unknown one is tried";
  EXPECT_EQ(f.elige(), 0u);
  EXPECT_EQ(f.elige(), 0u) << "one trial at a time";
  f.mide(1, 9'000'000, 1);
  EXPECT_EQ(f.elige(), 1u) << "as good as the best: its turn";
  // Recent deliveries count most: a store that slowed down shows it within seconds.
  reloj.avanza(20);
  f.mide(1, 10'000, 1);
  EXPECT_LT(f.caudal(1), 2'000'000);
}

// A request moves only when the rest would come much sooner from another store,
// the other store's time to answer included, and never to one that rests.
TEST(Fuentes, UnaPeticionLentaPasaAOtra) {
  RelojFalso reloj;
  Fuentes f({"http://a/", "http://b/"}, reloj);
  EXPECT_FALSE(f.mejor_que(1, 1 << 20, 6000)) << "nothing known of the other";
  f.mide(0, 50'000'000, 1);
  f.contesta(0, 0.05);
  EXPECT_EQ(f.mejor_que(1, 1 << 20, 6000), 0u) << "3 min here against a fraction of a second there";
  EXPECT_FALSE(f.mejor_que(1, 12000, 6000)) << "2 s left: not worth a new request";
  EXPECT_FALSE(f.mejor_que(1, 1 << 20, 30'000'000)) << "nearly as fast: stays";
  EXPECT_FALSE(f.mejor_que(0, 1 << 20, 6000)) << "the other is not known to be faster";
  for (int i = 0; i < 20; ++i) f.contesta(0, 10);
  EXPECT_FALSE(f.mejor_que(1, 100'000, 6000)) << "17 s here, 10 s there only to answer";
  f.falla(0);
  EXPECT_FALSE(f.mejor_que(1, 1 << 20, 6000)) << "resting";
}

}  // namespace
}  // namespace tvh::prueba
