// Updates that cost what changed: a file of another size, block maps, a file that
// moved, and maps that lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "engine/mapa.h"
#include "engine/trozos.h"
#include "platform/md5_par.h"
#include "tests/engine/descarga_fixture.h"
#include "tests/soporte/disco_falla.h"

namespace tvh::prueba {
namespace {

constexpr std::int64_t kBloque = 65536;

class Reuso : public TiendaPrueba {
 protected:
  // Publishes `datos` chunked under `rel` with its block map beside the manifest
  // (or `mapa`'s bytes in its place, when given).
  Json& con_mapa(const std::string& rel, const std::string& datos, const std::string* mapa = nullptr) {
    Json& e = publica(rel, datos, true);
    const std::string md5 = md5_hex(datos);
    const std::string sitio = "manifest.json.mapas/" + ruta_mapa(md5);
    escribe(tienda / ruta_de_utf8(sitio), mapa != nullptr ? *mapa : bytes_mapa(mapa_de(datos)));
    e["mapa"] = sitio;
    return e;
  }
  static MapaBloques mapa_de(const std::string& datos) {
    ConstructorMapa c(kBloque);
    c.actualiza(datos.data(), datos.size());
    Md5Valor m;
    m.actualiza(datos.data(), datos.size());
    return c.termina(m.bytes());
  }
  // Body bytes the store sent during `f`.
  template <class F>
  std::int64_t servidos_en(F&& f) {
    const std::int64_t antes = servidor.bytes_servidos();
    f();
    return servidor.bytes_servidos() - antes;
  }
};

std::string sustituye(std::string s, std::size_t en, const std::string& otro) { return s.replace(en, otro.size(), otro); }

// Each shape a new version takes, from the old file in place: the bytes fetched
// (the map included) follow what changed, and the file ends identical.
TEST_F(Reuso, CadaFormaDeCambioCuestaLoQueCambio) {
  const std::string v1 = bytes_azar(5 * kTrozo + 3000, 40), nuevo = bytes_azar(300000, 41);
  const std::int64_t mapa = tam_mapa(static_cast<std::int64_t>(v1.size()) + 300000, kBloque);
  struct Caso {
    const char* nombre;
    std::string v2;
    bool con_mapa;
    std::int64_t maximo;  // body bytes fetched, at most
  };
  const Caso casos[] = {
      {"edición", sustituye(v1, 2 * kTrozo + 500000, nuevo.substr(0, 100000)), true, 100000 + 2 * kBloque + mapa},
      {"añadido", v1 + nuevo, true, 300000 + kBloque + mapa},
      {"inserción", v1.substr(0, 70000) + nuevo.substr(0, 200000) + v1.substr(70000), true, 200000 + 2 * kBloque + mapa},
      {"recorte", v1.substr(0, 3 * kTrozo + kTrozo / 2), true, mapa},
      {"borrado", v1.substr(0, kTrozo) + v1.substr(kTrozo + 250000), true, 2 * kBloque + mapa},
      // Without a map a file of another size keeps its chunks at their places.
      {"añadido sin mapa", v1 + nuevo, false, kTrozo},
      {"recorte sin mapa", v1.substr(0, 3 * kTrozo + kTrozo / 2), false, kTrozo / 2},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    manifest["files"] = Json::array();
    fs::remove_all(tienda / "manifest.json.mapas");
    Json e = c.con_mapa ? con_mapa("Data/f.pak", c.v2) : publica("Data/f.pak", c.v2, true);
    escribe(juego / "Data" / "f.pak", v1);
    auto m = motor();
    const std::int64_t servidos = servidos_en([&] { m->descargar({indice(e)}); });
    EXPECT_EQ(lee(juego / "Data" / "f.pak"), c.v2);
    EXPECT_LE(servidos, c.maximo);
    EXPECT_FALSE(fs::exists(juego / "Data" / "f.pak.part"));
    EXPECT_FALSE(fs::exists(juego / "Data" / "f.pak.part.json"));
    EXPECT_EQ(cache_guardada().at("Data/f.pak").md5, md5_hex(c.v2));
    EXPECT_EQ(m->avance().hechos, static_cast<std::int64_t>(c.v2.size()));
  }
}

// A repair of a damaged chunk fetches only its damaged block.
TEST_F(Reuso, ReparaSoloElBloqueDanado) {
  const std::string datos = bytes_azar(4 * kTrozo, 42);
  Json e = con_mapa("d", datos);
  std::string danado = datos;
  danado[2 * kTrozo + 3 * kBloque + 17] ^= 0x40;
  escribe(juego / "d", danado);
  motor()->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "d"), datos);
  EXPECT_EQ(rangos("d"), (std::vector<std::string>{"bytes=" + std::to_string(2 * kTrozo + 3 * kBloque) + "-" +
                                                   std::to_string(2 * kTrozo + 4 * kBloque - 1)}));
}

// The chunk rebuilt in place from its blocks, then a commit the disk refuses: the
// file fails naming itself with the cause, nothing vouched for, and the next run on
// a sound disk finishes it.
TEST_F(Reuso, ConfirmacionRechazadaAlArmarFallaElArchivoConSuCausa) {
  const std::string datos = bytes_azar(2 * kTrozo, 43);
  Json e = con_mapa("d", datos);
  std::string danado = datos;
  danado[kTrozo + kBloque + 5] ^= 0x40;
  escribe(juego / "d", danado);
  std::unique_ptr<Motor> m = motor();
  std::string error;
  {
    DiscoQueFalla disco;
    disco.falla(OpFichero::confirma, juego / "d.part", codigos_disco().escritura);
    error = error_de([&] { m->descargar({indice(e)}); });
    EXPECT_EQ(disco.fallidas(), 1);
  }
  EXPECT_EQ(error.rfind("no se pudo descargar d (", 0), 0u) << error;
  EXPECT_NE(error.find("error de entrada/salida del disco"), std::string::npos) << error;
  EXPECT_EQ(cache_guardada().count("d"), 0u);
  motor()->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "d"), datos);
}

// A repair reads the file once: the check's pass gives the chunks' digests too,
// the download keeps those that match without reading them again, and the cache
// is told what was proven (the chunk list) until a full pass sees the whole file.
TEST_F(Reuso, ReparacionUsaLosTrozosQueVioLaComprobacion) {
  const std::string datos = bytes_azar(4 * kTrozo, 48);
  Json e = con_mapa("d", datos);
  std::string danado = datos;
  danado[2 * kTrozo + 5 * kBloque + 1] ^= 0x10;
  escribe(juego / "d", danado);
  EXPECT_EQ(motor()->comprobar(true), (std::vector<std::uint32_t>{indice(e)}));
  auto m = motor();
  m->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "d"), datos);
  EXPECT_EQ(rangos("d"), (std::vector<std::string>{"bytes=" + std::to_string(2 * kTrozo + 5 * kBloque) + "-" +
                                                   std::to_string(2 * kTrozo + 6 * kBloque - 1)}));
  const auto l = lineas_log();
  EXPECT_NE(std::find(l.begin(), l.end(), "d: 3 trozo(s) probados por la comprobación"), l.end());
  const RegistroCache r = cache_guardada().at("d");
  EXPECT_EQ(r.md5, "") << "no whole digest was computed";
  EXPECT_EQ(r.trozos.size(), 4u * 32);
  EXPECT_TRUE(motor()->comprobar(false).empty()) << "the chunk list answers a normal check";
  // Downloaded again over such a record, nothing is fetched and nothing contradicts.
  servidor.olvida_peticiones();
  motor()->descargar({indice(e)});
  EXPECT_TRUE(rangos("d").empty());
  auto completa = motor();
  EXPECT_TRUE(completa->comprobar(true).empty());
  EXPECT_EQ(cache_guardada().at("d").md5, md5_hex(datos));
}

// Chunks as objects of their own (url_trozos): a fresh download asks for each
// chunk's object whole; an update builds the changed chunk from what it has and
// asks its object for the missing blocks only, at their places in that chunk;
// chunks that did not change are never asked for. The file's own address is
// never used.
TEST_F(Reuso, TrozosComoObjetos) {
  auto objetos = [&](Json& e, const std::string& datos) {
    e["url_trozos"] = servidor.url("objetos/");
    for (std::size_t i = 0; i < datos.size(); i += kTrozo) {
      const std::string t = datos.substr(i, kTrozo), md5 = md5_hex(t);
      escribe(tienda / "objetos" / md5.substr(0, 2) / md5, t);
    }
    fs::remove(tienda / ruta_de_utf8(e["path"].get<std::string>()));
  };
  auto objeto = [](const std::string& datos, std::int64_t k) {
    const std::string md5 = md5_hex(datos.substr(static_cast<std::size_t>(k * kTrozo), kTrozo));
    return "objetos/" + md5.substr(0, 2) + "/" + md5;
  };
  const std::string v1 = bytes_azar(3 * kTrozo + 4000, 60);
  Json& e1 = con_mapa("Data/f.pak", v1);
  objetos(e1, v1);
  motor()->descargar({0});
  EXPECT_EQ(lee(juego / "Data" / "f.pak"), v1);
  std::vector<PeticionVista> vistas = servidor.peticiones();
  ASSERT_EQ(vistas.size(), 4u);
  std::set<std::string> pedidas;
  for (const PeticionVista& p : vistas) {
    EXPECT_EQ(p.range, "") << p.ruta << ": a whole chunk, as a whole object";
    pedidas.insert(p.ruta);
  }
  EXPECT_EQ(pedidas, (std::set<std::string>{objeto(v1, 0), objeto(v1, 1), objeto(v1, 2), objeto(v1, 3)}));

  // Version 2: 100 000 bytes rewritten inside the third chunk.
  const std::string v2 = sustituye(v1, 2 * kTrozo + 300000, bytes_azar(100000, 61));
  manifest["files"] = Json::array();
  Json& e2 = con_mapa("Data/f.pak", v2);
  objetos(e2, v2);
  servidor.olvida_peticiones();
  const std::int64_t servidos = servidos_en([&] { motor()->descargar({0}); });
  EXPECT_EQ(lee(juego / "Data" / "f.pak"), v2);
  vistas = servidor.peticiones();
  ASSERT_EQ(vistas.size(), 2u);
  EXPECT_EQ(vistas[0].ruta, "manifest.json.mapas/" + ruta_mapa(md5_hex(v2)));
  EXPECT_EQ(vistas[1].ruta, objeto(v2, 2));
  const std::int64_t a = 300000 / kBloque * kBloque, b = (400000 + kBloque - 1) / kBloque * kBloque - 1;
  EXPECT_EQ(vistas[1].range, "bytes=" + std::to_string(a) + "-" + std::to_string(b)) << "its place in the chunk";
  EXPECT_LE(servidos, 100000 + 2 * kBloque + tam_mapa(static_cast<std::int64_t>(v2.size()), kBloque));
}

// A map that cannot be had, or that lies, costs bytes and never correctness.
TEST_F(Reuso, MapaQueFaltaOMiente) {
  const std::string v1 = bytes_azar(4 * kTrozo, 43);
  const std::string v2 = v1.substr(0, 100000) + bytes_azar(50000, 44) + v1.substr(100000);
  MapaBloques ajeno = mapa_de(bytes_azar(v2.size(), 45));  // other bytes' sums...
  const MapaBloques bueno = mapa_de(v2);
  ajeno.md5 = bueno.md5;  // ...under the file's own name
  MapaBloques corrido = bueno;  // every block's sums one place on: wrong offsets
  std::rotate(corrido.bloques.begin(), corrido.bloques.begin() + 1, corrido.bloques.end());
  MapaBloques falsos = bueno;  // strong digests that no bytes have
  for (auto& b : falsos.bloques) b.fuerte ^= 1;
  const std::string cortado = bytes_mapa(bueno).substr(0, 500);
  const std::string de_otro_tam = bytes_mapa(mapa_de(v2 + "x"));
  struct Caso {
    const char* nombre;
    std::string mapa;  // "" : none published (404)
    const char* log;   // a line the download must have logged
  };
  const Caso casos[] = {
      {"sin mapa", "", "sin mapa de bloques"},
      {"cortado", cortado, "no es un mapa de bloques"},
      {"de otro tamaño", de_otro_tam, "es el mapa de otros bytes"},
      {"sumas ajenas", bytes_mapa(ajeno), ""},
      {"desplazado", bytes_mapa(corrido), ""},
      {"resúmenes falsos", bytes_mapa(falsos), ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    manifest["files"] = Json::array();
    fs::remove_all(tienda / "manifest.json.mapas");
    Json e = con_mapa("f", v2, &c.mapa);
    if (c.mapa.empty()) fs::remove_all(tienda / "manifest.json.mapas");
    escribe(juego / "f", v1);
    {
      std::lock_guard<std::mutex> g(m_logs);
      logs.clear();
    }
    auto m = motor();
    const std::int64_t servidos = servidos_en([&] { m->descargar({indice(e)}); });
    EXPECT_EQ(lee(juego / "f"), v2);
    // At worst one chunk's ranges before the map is given up, and the map.
    EXPECT_LE(servidos, static_cast<std::int64_t>(v2.size() + de_otro_tam.size()) + kTrozo);
    if (*c.log != '\0') {
      bool visto = false;
      for (const std::string& l : lineas_log()) visto = visto || l.find(c.log) != std::string::npos;
      EXPECT_TRUE(visto) << c.log;
    }
  }
}

// A file that moved to another name (its digest known to the hash cache): the
// check keeps the old one until the download has copied it, and nothing travels.
TEST_F(Reuso, FicheroQueCambiaDeSitioSeCopia) {
  for (bool troceado : {true, false}) {
    SCOPED_TRACE(troceado ? "por trozos" : "entero");
    const std::string datos = bytes_azar(troceado ? 3 * kTrozo + 9 : 70000, 46);
    manifest["files"] = Json::array();
    manifest.erase("borrar");
    fs::remove_all(juego / "nuevo");
    publica("viejo/a.bin", datos, troceado);
    escribe(juego / "viejo" / "a.bin", datos);
    ASSERT_TRUE(motor()->comprobar(false).empty());

    manifest["files"] = Json::array();
    Json e = publica("nuevo/a.bin", datos, troceado);
    manifest["borrar"] = Json::array({"viejo/a.bin"});
    auto m = motor();
    EXPECT_EQ(m->comprobar(false), (std::vector<std::uint32_t>{indice(e)}));
    EXPECT_TRUE(fs::exists(juego / "viejo" / "a.bin")) << "kept for the copy";
    const std::int64_t servidos = servidos_en([&] { m->descargar({indice(e)}); });
    EXPECT_EQ(servidos, 0);
    EXPECT_EQ(lee(juego / "nuevo" / "a.bin"), datos);
    EXPECT_TRUE(motor()->comprobar(false).empty());
    EXPECT_FALSE(fs::exists(juego / "viejo" / "a.bin")) << "obsolete once copied";
  }
}

// Stopped in the middle of building a chunk from its blocks, the next run keeps the
// blocks already in place and the chunks already proven.
TEST_F(Reuso, PausaAlArmarYReanudacion) {
  const std::string v1 = bytes_azar(3 * kTrozo, 47);
  std::string v2 = v1;
  for (std::int64_t k : {3, 9, 20, 30, 40}) v2[static_cast<std::size_t>(k * kBloque + 5)] ^= 1;
  Json e = con_mapa("p", v2);
  escribe(juego / "p", v1);
  // Each request waits for the test past its first bytes: they go on until the
  // third, and the player pauses while it is in flight.
  servidor.retiene("p", 1000);
  auto m = motor();
  std::thread pausa([&] {
    for (;;) {
      espera_hasta([&] { return servidor.retenidas() > 0; }, std::chrono::seconds(60));
      if (servidor.peticiones_de("p").size() >= 3) break;
      servidor.suelta();
    }
    m->pausa();
    servidor.limpia_fallos();
    servidor.suelta();
  });
  EXPECT_THROW(m->descargar({indice(e)}), Pausado);
  pausa.join();
  const std::size_t antes = servidor.peticiones_de("p").size();
  servidor.limpia_fallos();
  motor()->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "p"), v2);
  // Five changed blocks in all, each fetched at most twice (the one cut short).
  EXPECT_LE(servidor.peticiones_de("p").size(), 5u + 1u);
  EXPECT_GE(antes, 3u);
}

}  // namespace
}  // namespace tvh::prueba
