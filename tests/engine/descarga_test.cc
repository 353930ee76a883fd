#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <utility>

#include "engine/trozos.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "tests/engine/descarga_fixture.h"

namespace tvh::prueba {
namespace {

using Descarga = TiendaPrueba;

// The one folder a job put things aside in, below `.tvh/apartado`.
fs::path carpeta_de_apartados(const fs::path& juego) {
  std::vector<fs::path> v;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(juego / ".tvh" / "apartado", ec)) v.push_back(d.path());
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? fs::path() : v.front();
}

std::vector<ev::Apartado> apartados_en(ColaEventos& c) {
  std::vector<ev::Apartado> v;
  for (const Evento& e : c.toma_todos()) {
    if (const auto* a = std::get_if<ev::Apartado>(&e)) v.push_back(*a);
  }
  return v;
}

// Another program in the install folder: before the first read of each body it
// is given the request, to do what it will to the files being written.
class Intruso : public ClienteHttp {
 public:
  explicit Intruso(std::function<void(const std::string& url)> hace)
      : real_(crea_cliente_http()), hace_(std::move(hace)) {}
  std::unique_ptr<RespuestaHttp> get(const PeticionHttp& p) override {
    return std::make_unique<Respuesta>(real_->get(p), [this, url = p.url] { hace_(url); });
  }

 private:
  struct Respuesta : RespuestaHttp {
    Respuesta(std::unique_ptr<RespuestaHttp> r, std::function<void()> antes)
        : r_(std::move(r)), antes_(std::move(antes)) {}
    int estado() const override { return r_->estado(); }
    std::string cabecera(std::string_view n) const override { return r_->cabecera(n); }
    std::size_t lee(void* d, std::size_t n) override {
      const std::size_t k = r_->lee(d, n);
      if (antes_) std::exchange(antes_, nullptr)();
      return k;
    }
    std::unique_ptr<RespuestaHttp> r_;
    std::function<void()> antes_;
  };
  std::unique_ptr<ClienteHttp> real_;
  std::function<void(const std::string&)> hace_;
};

// A write of another program into `p`, at a time of its own: the clock of the
// file system may give two writes a few milliseconds apart the same time, which
// no comparison can tell apart, so the test keeps them apart.
void escribe_ajeno(const fs::path& p, std::int64_t en) {
  Fichero f(p, Fichero::Modo::leer_escribir);
  f.escribe_en(en, "X", 1);
  f.cierra();
  fija_hora_modificacion(p, std::int64_t{1000000000} * 1000000000);
}

// The start is given as a chunk index but the end as a byte offset, inclusive as HTTP ranges are:
// rango(1, 2 * kTrozo - 1) is "bytes=1048576-2097151".
std::string rango(std::int64_t i, std::int64_t fin) {
  return "bytes=" + std::to_string(i * TiendaPrueba::kTrozo) + "-" + std::to_string(fin);
}

TEST_F(Descarga, FicheroPequenoEnUnaPeticion) {
  std::string datos = bytes_azar(30000, 1);
  Json e = publica("_retail_/Data/Mi Carpeta/\xC3\xB1.txt", datos, false);
  auto m = motor();
  m->descargar({indice(e)});
  EXPECT_EQ(lee(juego / ruta_de_utf8("_retail_/Data/Mi Carpeta/\xC3\xB1.txt")), datos);
  EXPECT_FALSE(fs::exists(juego / ruta_de_utf8("_retail_/Data/Mi Carpeta/\xC3\xB1.txt.part")));
  EXPECT_EQ(rangos("_retail_/Data/Mi Carpeta/\xC3\xB1.txt"), (std::vector<std::string>{""}));
  EXPECT_EQ(cache_guardada().at("_retail_/Data/Mi Carpeta/\xC3\xB1.txt").md5, md5_hex(datos));
  EXPECT_EQ(m->avance().hechos, 30000);
}

TEST_F(Descarga, FicheroPequenoCorruptoSeReintentaCincoVecesYFalla) {
  Json e = publica("f", bytes_azar(3000, 2), false);
  servidor.corrompe("f", 10, 20);
  auto m = motor();
  try {
    m->descargar({indice(e)});
    FAIL();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "no se pudo descargar f");
  }
  EXPECT_EQ(reloj.esperas(), (std::vector<double>{1, 2, 4, 8, 16}));
  auto l = lineas_log();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "f: intento 1: md5 incorrecto");
  EXPECT_EQ(l[4], "f: intento 5: md5 incorrecto");
  EXPECT_FALSE(fs::exists(juego / "f"));
  EXPECT_FALSE(fs::exists(juego / "f.part")) << "a whole file has nothing to resume";
  EXPECT_EQ(m->avance().hechos, 0);
  EXPECT_EQ(m->avance().bajados, 5 * 3000);
}

TEST_F(Descarga, PorTrozosConRangosExactos) {
  std::string datos = bytes_azar(2 * kTrozo + 12345, 3);
  Json e = publica("grande.MPQ", datos, true);
  auto m = motor();
  m->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "grande.MPQ"), datos);
  EXPECT_EQ(rangos("grande.MPQ"), (std::vector<std::string>{rango(0, kTrozo - 1), rango(1, 2 * kTrozo - 1),
                                                               rango(2, 2 * kTrozo + 12344)}));
  EXPECT_FALSE(fs::exists(juego / "grande.MPQ.part"));
  EXPECT_FALSE(fs::exists(juego / "grande.MPQ.part.json"));
  EXPECT_EQ(cache_guardada().at("grande.MPQ").md5, md5_hex(datos));
}

TEST_F(Descarga, PausaEnElTercerTrozoYReanudacion) {
  std::string datos = bytes_azar(3 * kTrozo, 4);
  Json e = publica("g", datos, true);
  // Every chunk waits halfway for the test: the first two go on, the third is in
  // flight when the player pauses.
  servidor.retiene("g", 500000);
  auto m = motor();
  std::thread pausa([&] {
    for (int trozo = 0; trozo < 3; ++trozo) {
      espera_hasta([&] { return servidor.retenidas() == 1; }, std::chrono::seconds(60));
      if (trozo == 2) m->pausa();
      servidor.suelta();
    }
  });
  EXPECT_THROW(m->descargar({indice(e)}), Pausado);
  pausa.join();
  EXPECT_EQ(fs::file_size(juego / "g.part"), 3u * kTrozo);
  EXPECT_EQ(lee_estado_trozos(lee(juego / "g.part.json"))->buenos, (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(m->avance().hechos, 2 * kTrozo) << "the bytes of chunk 2 were taken back";

  servidor.olvida_peticiones();
  servidor.limpia_fallos();
  auto m2 = motor();
  m2->descargar({indice(e)});
  EXPECT_EQ(rangos("g"), (std::vector<std::string>{rango(2, 3 * kTrozo - 1)}));
  EXPECT_EQ(m2->avance().hechos, 3 * kTrozo);
  EXPECT_EQ(m2->avance().bajados, kTrozo);
  EXPECT_EQ(lee(juego / "g"), datos);
}

TEST_F(Descarga, ReparaSoloElTrozoDanado) {
  std::string datos = bytes_azar(10 * kTrozo, 5);
  Json e = publica("d", datos, true);
  std::string danado = datos;
  danado[7 * kTrozo + 99] ^= 0x20;
  escribe(juego / "d", danado);
  auto m = motor();
  m->descargar({indice(e)});
  EXPECT_EQ(rangos("d"), (std::vector<std::string>{rango(7, 8 * kTrozo - 1)}));
  EXPECT_EQ(lee(juego / "d"), datos);
  EXPECT_EQ(m->avance().bajados, kTrozo);
}

TEST_F(Descarga, PausaAlReutilizarDejaElPartSinEstado) {
  std::string datos = bytes_azar(3 * kTrozo, 6);
  Json e = publica("r", datos, true);
  std::string viejo = bytes_azar(3 * kTrozo, 7);
  escribe(juego / "r", viejo);
  auto m = motor();
  // Paused as the worker takes the file, before it looks at the bytes there.
  cola.al_poner([&] { m->pausa(); });
  EXPECT_THROW(m->descargar({indice(e)}), Pausado);
  cola.al_poner({});
  EXPECT_FALSE(fs::exists(juego / "r"));
  EXPECT_FALSE(fs::exists(juego / "r.part.json"));
  EXPECT_EQ(lee(juego / "r.part"), viejo);
  motor()->descargar({indice(e)});
  EXPECT_EQ(rangos("r").size(), 3u) << "a part without side file is downloaded whole";
  EXPECT_EQ(lee(juego / "r"), datos);
}

// An unreadable state names nothing, and proves nothing of the `.part` beside it,
// which the launcher did not note as its own: both may be another program's, and
// are put aside, never written into; the file is fetched.
TEST_F(Descarga, EstadoIlegibleDescargaTodoEnElPartExistente) {
  std::string datos = bytes_azar(2 * kTrozo, 8);
  Json e = publica("s", datos, true);
  escribe(juego / "s.part", std::string(2 * kTrozo, 'x'));
  for (const char* malo : {"{no json", "[0, \"1\"]", "{\"0\": 1}"}) {
    escribe(juego / "s.part.json", malo);
    servidor.olvida_peticiones();
    motor()->descargar({indice(e)});
    EXPECT_EQ(rangos("s").size(), 2u) << malo;
    EXPECT_EQ(lee(juego / "s"), datos);
    fs::rename(juego / "s", juego / "s.part");
  }
  std::size_t apartados = 0;
  for (const auto& d : fs::recursive_directory_iterator(juego / ".tvh" / "apartado")) {
    apartados += d.path().filename() == "s.part.json" ? 1 : 0;
  }
  EXPECT_EQ(apartados, 3u);
}

TEST_F(Descarga, ServidorSinRangeFallaTrasSeisIntentos) {
  Json e = publica("n", bytes_azar(2 * kTrozo, 9), true);
  servidor.ignora_range("n");
  try {
    motor()->descargar({indice(e)});
    FAIL();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "no se pudo descargar n (el servidor de descargas no acepta Range)");
  }
  EXPECT_EQ(reloj.esperas(), (std::vector<double>{1, 2, 4, 8, 16})) << "no wait after the last attempt";
  EXPECT_EQ(servidor.peticiones_de("n").size(), 6u);
  EXPECT_TRUE(fs::exists(juego / "n.part"));
  EXPECT_FALSE(fs::exists(juego / "n"));
}

// Patch day: a busy server's answers are waited out as it asks, however many, and
// cost none of the bounded attempts that bad bytes get.
TEST_F(Descarga, ServidorOcupadoSeEsperaSinContarIntentos) {
  const std::string grande = bytes_azar(2 * kTrozo, 30);
  const std::string pequeno = bytes_azar(5000, 31);
  Json eg = publica("g", grande, true);
  Json ep = publica("p", pequeno, false);
  servidor.responde_estado("g", 503, 9, "7");
  servidor.responde_estado("p", 429, 8);
  auto m = motor();
  m->descargar({indice(eg)});
  m->descargar({indice(ep)});
  EXPECT_EQ(lee(juego / "g"), grande);
  EXPECT_EQ(lee(juego / "p"), pequeno);
  EXPECT_EQ(servidor.peticiones_de("g").size(), 11u);
  EXPECT_EQ(servidor.peticiones_de("p").size(), 9u);
  // Retry-After 7 with the jitter at its top: 8.75 s each, slept in steps of at
  // most a second so that a pause is seen; then without one, 2 s doubling.
  double total = 0;
  for (double s : reloj.esperas()) {
    EXPECT_LE(s, 1.0);
    total += s;
  }
  EXPECT_NEAR(total, 9 * 8.75 + (2 + 4 + 8 + 16 + 32 + 64 + 128 + 256), 1e-6);
  const auto log = lineas_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "g trozo 0: servidor ocupado (HTTP 503 Service Unavailable): reintento en 9 s");
  for (const std::string& l : log) EXPECT_EQ(l.find("intento 1"), std::string::npos) << l;
}

TEST_F(Descarga, SinVentanaElServidorOcupadoTieneUnLimite) {
  Json e = publica("g", bytes_azar(2 * kTrozo, 32), true);
  // Connections refused: the store is down for good.
  int puerto_cerrado = 0;
  {
    CarpetaTemporal vacia;
    ServidorPrueba efimero(vacia.ruta());
    puerto_cerrado = efimero.puerto();
  }
  manifest["base_url"] = "http://127.0.0.1:" + std::to_string(puerto_cerrado) + "/";
  espera_ocupado_max = 600;
  const double antes = reloj.ahora();
  const std::string texto = error_de([&] { motor()->descargar({indice(e)}); });
  EXPECT_EQ(texto.rfind("no se pudo descargar g trozo 0 (sin conexión con el servidor tras 10 min: conexión rechazada", 0),
            0u)
      << texto;
  EXPECT_NEAR(reloj.ahora() - antes, 600, 1e-6);
  // A store that is down is asked again soon, never on the busy server's minutes.
  std::vector<std::string> reintentos;
  for (const std::string& l : lineas_log()) {
    if (l.rfind("g trozo 0: sin conexión (", 0) == 0) reintentos.push_back(l.substr(l.rfind(": ") + 2));
  }
  ASSERT_GE(reintentos.size(), 8u);
  const std::vector<std::string> primeros(reintentos.begin(), reintentos.begin() + 8);
  EXPECT_EQ(primeros, (std::vector<std::string>{"reintento en 1 s", "reintento en 2 s", "reintento en 4 s",
                                                "reintento en 8 s", "reintento en 16 s", "reintento en 30 s",
                                                "reintento en 30 s", "reintento en 30 s"}));
}

TEST_F(Descarga, LaPausaNoEsperaAlServidorOcupado) {
  Json e = publica("g", bytes_azar(2 * kTrozo, 33), true);
  servidor.responde_estado("g", 503, -1, "600");
  auto m = motor();
  // The player pauses half a minute into the ten-minute wait.
  reloj.en(1000 + 30, [&] { m->pausa(); });
  EXPECT_THROW(m->descargar({indice(e)}), Pausado);
  EXPECT_LE(reloj.ahora(), 1000 + 31) << "a pause is seen within a second of the wait";
}

TEST_F(Descarga, TrozoQueFallaTresVecesYLuegoLlega) {
  std::string datos = bytes_azar(2 * kTrozo, 10);
  Json e = publica("t", datos, true);
  servidor.corrompe("t", 5, 6, 3);
  motor()->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "t"), datos);
  EXPECT_EQ(reloj.esperas(), (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(lineas_log(), (std::vector<std::string>{"t trozo 0: intento 1: md5 incorrecto en el trozo 0",
                                                    "t trozo 0: intento 2: md5 incorrecto en el trozo 0",
                                                    "t trozo 0: intento 3: md5 incorrecto en el trozo 0"}));
}

TEST_F(Descarga, CorteDeConexionReintentaElTrozo) {
  std::string datos = bytes_azar(2 * kTrozo, 11);
  Json e = publica("c", datos, true);
  servidor.corta_en("c", 4000, 1);
  auto m = motor();
  m->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "c"), datos);
  EXPECT_EQ(m->avance().hechos, 2 * kTrozo);
  EXPECT_EQ(lineas_log().size(), 1u);
}

TEST_F(Descarga, ListaDeTrozosQueNoCubreElFicheroNoPideNada) {
  const std::string datos = bytes_azar(3 * kTrozo, 12);
  const std::string d = md5_hex(datos.substr(0, kTrozo));
  struct Caso {
    const char* nombre;
    Json chunks;
    std::int64_t tam;
    const char* motivo;
  };
  const Caso casos[] = {
      {"corta", Json{d, d}, 3 * kTrozo, "2 resúmenes para 3 trozo(s) de 3145728 bytes"},
      {"larga", Json{d, d, d, d}, 3 * kTrozo, "4 resúmenes para 3 trozo(s) de 3145728 bytes"},
      {"vacio", Json{d}, 0, "1 resúmenes para 0 trozo(s) de 0 bytes"},
      {"no_texto", Json{d, 7, d}, 3 * kTrozo, "el resumen 1 no es un texto"},
      {"no_lista", Json{{"0", d}}, 3 * kTrozo, "no es una lista"},
  };
  escribe(juego / "l.part", datos.substr(0, 2 * kTrozo) + std::string(kTrozo, 'z'));
  escribe(juego / "l.part.json", "[0,1,2]");
  for (const Caso& c : casos) {
    manifest["files"] = Json::array();
    Json& e = publica("l", datos, true);
    e["chunks"] = c.chunks;
    e["size"] = c.tam;
    try {
      motor()->descargar({0});
      ADD_FAILURE() << c.nombre;
    } catch (const Error& err) {
      EXPECT_EQ(std::string(err.what()), std::string("lista de trozos no valida en el manifest para 'l': ") + c.motivo)
          << c.nombre;
    }
  }
  EXPECT_TRUE(servidor.peticiones_de("l").empty());
  EXPECT_FALSE(fs::exists(juego / "l")) << "nothing certified";
  EXPECT_EQ(lee(juego / "l.part.json"), "[0,1,2]") << "nothing touched";
}

TEST_F(Descarga, UnTrozoEnormeNoDesbordaLosRangos) {
  std::string datos = bytes_azar(3000, 12);
  manifest["chunk"] = INT64_MAX;
  Json e{{"path", "h"}, {"size", 3000}, {"md5", md5_hex(datos)}, {"chunks", Json{md5_hex(datos)}}};
  manifest["files"].push_back(e);
  escribe(tienda / "h", datos);
  motor()->descargar({indice(e)});
  EXPECT_EQ(rangos("h"), (std::vector<std::string>{"bytes=0-2999"}));
  EXPECT_EQ(lee(juego / "h"), datos);
}

// The player deleted the `.part` of an interrupted download, and the next attempt
// stopped before it proved a single chunk: the old side file must not vouch for
// the zeros of the new `.part`.
TEST_F(Descarga, EstadoHuerfanoNoCertificaCeros) {
  std::string datos = bytes_azar(3 * kTrozo, 14);
  Json e = publica("z", datos, true);
  servidor.corrompe("z", 2 * kTrozo, 2 * kTrozo + 1);
  EXPECT_THROW(motor()->descargar({indice(e)}), Error);
  ASSERT_EQ(lee_estado_trozos(lee(juego / "z.part.json"))->buenos, (std::set<std::int64_t>{0, 1}));
  fs::remove(juego / "z.part");

  servidor.limpia_fallos();
  servidor.responde_estado("z", 500);
  EXPECT_THROW(motor()->descargar({indice(e)}), Error);
  EXPECT_EQ(fs::file_size(juego / "z.part"), 3u * kTrozo);

  servidor.limpia_fallos();
  servidor.olvida_peticiones();
  auto m = motor();
  m->descargar({indice(e)});
  EXPECT_EQ(rangos("z").size(), 3u);
  EXPECT_EQ(lee(juego / "z"), datos);
}

TEST_F(Descarga, EstadoDeOtrosBytesSeDescarta) {
  const std::string datos = bytes_azar(3 * kTrozo, 15);
  Json e = publica("b", datos, true);
  const std::string md5 = md5_hex(datos);
  auto estado = [&](std::int64_t tam, std::int64_t trozo, const std::string& resumen, const char* buenos) {
    return Json{{"tam", tam}, {"trozo", trozo}, {"md5", resumen}, {"buenos", Json::parse(buenos)}}.dump();
  };
  struct Caso {
    const char* nombre;
    std::string estado;
    std::int64_t tam_part;
    std::size_t peticiones;
  };
  const Caso casos[] = {
      {"ligado", estado(3 * kTrozo, kTrozo, md5, "[0,1]"), 3 * kTrozo, 1},
      {"forma antigua", "[0,1]", 3 * kTrozo, 1},
      {"otro md5", estado(3 * kTrozo, kTrozo, md5_hex("otro"), "[0,1]"), 3 * kTrozo, 1},
      {"otro trozo", estado(3 * kTrozo, 2 * kTrozo, md5, "[0]"), 3 * kTrozo, 1},
      {"otro tamano", estado(2 * kTrozo, kTrozo, md5, "[0,1]"), 3 * kTrozo, 1},
      {"indice fuera", estado(3 * kTrozo, kTrozo, md5, "[0,3]"), 3 * kTrozo, 1},
      {"part corto", estado(3 * kTrozo, kTrozo, md5, "[0,1]"), 2 * kTrozo, 1},
      {"antigua con part largo", "[0,1]", 4 * kTrozo, 1},
  };
  for (const Caso& c : casos) {
    // The good chunks are in the `.part`: a state that does not match is dropped,
    // and the `.part` is then earlier bytes like any, each chunk proven from them.
    fs::remove(juego / "b");
    std::string part = datos.substr(0, 2 * kTrozo);
    part.resize(static_cast<std::size_t>(c.tam_part), 'q');
    escribe(juego / "b.part", part);
    escribe(juego / "b.part.json", c.estado);
    servidor.olvida_peticiones();
    motor()->descargar({indice(e)});
    EXPECT_EQ(rangos("b").size(), c.peticiones) << c.nombre;
    EXPECT_EQ(lee(juego / "b"), datos) << c.nombre;
    EXPECT_FALSE(fs::exists(juego / "b.part.json")) << c.nombre;
  }
}

TEST_F(Descarga, FicheroEnteroGrandeLlegaEnPiezasSinRetenerlo) {
  std::string datos = bytes_azar(9 * 1048576 + 7, 16);
  Json e = publica("entero.bin", datos, false);
  auto m = motor();
  m->descargar({indice(e)});
  EXPECT_EQ(lee(juego / "entero.bin"), datos);
  EXPECT_EQ(rangos("entero.bin"), (std::vector<std::string>{""}));
  EXPECT_EQ(m->avance().hechos, static_cast<std::int64_t>(datos.size()));
}

TEST_F(Descarga, RenombreFinalImposibleNoApuntaNada) {
  std::string datos = bytes_azar(2 * kTrozo, 13);
  Json e = publica("x", datos, true);
  servidor.retiene("x", 1000);
  auto m = motor();
  // A folder in the way of the final rename, made while the last chunk arrives
  // (one there before the download would be cleared as a leftover).
  std::thread estorbo([&] {
    for (int trozo = 0; trozo < 2; ++trozo) {
      espera_hasta([&] { return servidor.retenidas() == 1; }, std::chrono::seconds(60));
      if (trozo == 1) fs::create_directories(juego / "x" / "ocupado");
      servidor.suelta();
    }
  });
  EXPECT_THROW(m->descargar({indice(e)}), Error);
  estorbo.join();
  EXPECT_EQ(cache_guardada().count("x"), 0u);
  EXPECT_TRUE(fs::exists(juego / "x.part.json")) << "the proven chunks stay for later";
}

// A state names the chunks to try, never what counts: each is hashed from the
// bytes on disk before it is kept, in either form a build wrote.
TEST_F(Descarga, TrozosDelEstadoSeVuelvenAProbarConSusBytes) {
  const std::string datos = bytes_azar(3 * kTrozo, 17);
  Json e = publica("p", datos, true);
  const std::string ligado =
      Json{{"tam", 3 * kTrozo}, {"trozo", kTrozo}, {"md5", md5_hex(datos)}, {"buenos", {0, 1, 2}}}.dump();
  std::string volteado = datos;
  volteado[kTrozo + 5] = static_cast<char>(volteado[kTrozo + 5] ^ 1);
  const std::vector<std::string> todos = {rango(0, kTrozo - 1), rango(1, 2 * kTrozo - 1),
                                          rango(2, 3 * kTrozo - 1)};
  struct Caso {
    const char* nombre;
    std::string estado;
    std::string part;
    std::vector<std::string> rangos;
  };
  const Caso casos[] = {
      {"ligado junto a ceros", ligado, std::string(3 * kTrozo, '\0'), todos},
      {"antiguo junto a ceros", "[0,1,2]", std::string(3 * kTrozo, '\0'), todos},
      {"ligado con un byte cambiado", ligado, volteado, {rango(1, 2 * kTrozo - 1)}},
      {"antiguo con un byte cambiado", "[0,1,2]", volteado, {rango(1, 2 * kTrozo - 1)}},
  };
  for (const Caso& c : casos) {
    fs::remove(juego / "p");
    escribe(juego / "p.part", c.part);
    escribe(juego / "p.part.json", c.estado);
    servidor.olvida_peticiones();
    auto m = motor();
    m->descargar({indice(e)});
    EXPECT_EQ(rangos("p"), c.rangos) << c.nombre;
    EXPECT_EQ(lee(juego / "p"), datos) << c.nombre;
    EXPECT_EQ(cache_guardada().at("p").md5, md5_hex(datos)) << c.nombre;
    EXPECT_EQ(m->avance().hechos, 3 * kTrozo) << c.nombre;
  }
}

// What an older version left where this one needs a folder or the file is put
// aside, when nothing listed is in it; a folder holding a listed file stops the
// download.
TEST_F(Descarga, CambiosDeFormaEntreVersiones) {
  const std::string a = bytes_azar(5000, 18), b = bytes_azar(2 * kTrozo + 7, 19);
  Json ea = publica("Data", a, false);
  Json eb = publica("Mapas/sub/b.bin", b, true);
  escribe(juego / "Data" / "viejo.mpq", "viejo");
  escribe(juego / "Data" / "sub" / "otro.txt", "otro");
  escribe(juego / "Mapas", "un archivo donde ahora va una carpeta");
  auto m = motor();
  m->descargar({indice(ea)});
  m->descargar({indice(eb)});
  EXPECT_EQ(lee(juego / "Data"), a);
  EXPECT_EQ(lee(juego / "Mapas" / "sub" / "b.bin"), b);
  const std::string aparte = ".tvh/apartado/" + utf8_de_ruta(carpeta_de_apartados(juego.ruta()).filename());
  EXPECT_EQ(lee(juego / aparte / "Data" / "viejo.mpq"), "viejo");
  EXPECT_EQ(lee(juego / aparte / "Data" / "sub" / "otro.txt"), "otro");
  EXPECT_EQ(lee(juego / aparte / "Mapas"), "un archivo donde ahora va una carpeta");
  EXPECT_EQ(lineas_log(),
            (std::vector<std::string>{
                "se aparta 'Data' a " + aparte + "/Data: es una carpeta y en su sitio va un archivo",
                "se aparta 'Mapas' a " + aparte +
                    "/Mapas: ocupa el sitio de una carpeta que hace falta para 'Mapas/sub/b.bin'"}));

  // A manifest naming both a file and a file inside it is refused by the check;
  // a download alone still never empties a folder with a listed file in it.
  Json ec = publica("Lista", "x", false);
  manifest["files"].push_back(Json{{"path", "Lista/dentro.txt"}, {"size", 1}, {"md5", md5_hex("y")}});
  escribe(juego / "Lista" / "dentro.txt", "y");
  try {
    motor()->descargar({indice(ec)});
    FAIL();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(),
                 "no se puede instalar 'Lista': en su sitio hay una carpeta con 'Lista/dentro.txt', que también está "
                 "en la lista");
  }
  EXPECT_EQ(lee(juego / "Lista" / "dentro.txt"), "y");
}

// What the player keeps where a new version puts a file or a folder, and the
// player's files that only look like a download's side files, are never deleted:
// put aside inside the install folder, said in the log and to the window.
TEST_F(Descarga, LoDelJugadorSeApartaYNuncaSeBorra) {
  const std::string foto = bytes_azar(3000, 30);
  escribe(juego / "_retail_/Screenshots/WoWScrnShot_0101.jpg", foto);
  escribe(juego / "_retail_/notes", "mis notas");
  escribe(juego / "_retail_/Interface/AddOns/nuevo.zip.part", "a medias del navegador");
  escribe(juego / "_retail_/Mio/zonas.part.json", "{\"zonas\":[1,2]}");
  // Look-alikes beside entries nobody lists stay where they are.
  escribe(juego / "_retail_/Interface/AddOns/otro.zip.part", "otro del navegador");
  escribe(juego / "_retail_/Mio/otras.part.json", "[1,2]");
  escribe(juego / "_retail_/Mio/otras.part", "y su pareja");
  std::map<std::string, std::string> v2 = {
      {"_retail_/Screenshots", bytes_azar(5000, 31)},
      {"_retail_/notes/leeme.txt", "léeme"},
      {"_retail_/Interface/AddOns/nuevo.zip", bytes_azar(7000, 32)},
      {"_retail_/Mio/zonas", bytes_azar(2 * kTrozo + 3, 33)},
  };
  for (const auto& [rel, datos] : v2) publica(rel, datos, rel == "_retail_/Mio/zonas");
  auto m = motor();
  const std::vector<std::uint32_t> faltan = m->comprobar(false);
  EXPECT_EQ(faltan.size(), 4u);
  m->descargar(faltan);
  EXPECT_TRUE(motor()->comprobar(false).empty());
  for (const auto& [rel, datos] : v2) EXPECT_EQ(lee(juego / rel), datos) << rel;
  // Every side file made went into place: no note of one is left.
  EXPECT_FALSE(fs::exists(juego / ".tvh" / "partes"));

  const fs::path aparte = carpeta_de_apartados(juego.ruta());
  EXPECT_EQ(lee(aparte / "_retail_/Screenshots/WoWScrnShot_0101.jpg"), foto);
  EXPECT_EQ(lee(aparte / "_retail_/notes"), "mis notas");
  EXPECT_EQ(lee(aparte / "_retail_/Interface/AddOns/nuevo.zip.part"), "a medias del navegador");
  EXPECT_EQ(lee(aparte / "_retail_/Mio/zonas.part.json"), "{\"zonas\":[1,2]}");
  EXPECT_EQ(lee(juego / "_retail_/Interface/AddOns/otro.zip.part"), "otro del navegador");
  EXPECT_EQ(lee(juego / "_retail_/Mio/otras.part.json"), "[1,2]");
  EXPECT_EQ(lee(juego / "_retail_/Mio/otras.part"), "y su pareja");

  std::set<std::string> dichos;
  for (const ev::Apartado& a : apartados_en(cola)) {
    dichos.insert(a.ruta);
    EXPECT_EQ(a.destino, ".tvh/apartado/" + utf8_de_ruta(aparte.filename()) + "/" + a.ruta);
  }
  EXPECT_EQ(dichos, (std::set<std::string>{"_retail_/Screenshots", "_retail_/notes",
                                           "_retail_/Interface/AddOns/nuevo.zip.part",
                                           "_retail_/Mio/zonas.part.json"}));
  const std::vector<std::string> l = lineas_log();
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("se aparta '", 0) == 0; }), 4);
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("se borra", 0) == 0; }), 0);
}

// Side-file names of the wrong kind are the launcher's to replace: a folder is
// put aside (it may hold anything), and the download goes on.
TEST_F(Descarga, NombresDelLanzadorDeOtraClaseSeRehacen) {
  const std::string g = bytes_azar(2 * kTrozo + 1, 34), h = bytes_azar(900, 35);
  Json eg = publica("g.bin", g, true);
  Json eh = publica("h.bin", h, false);
  escribe(juego / "g.bin.part" / "dentro", "uno");
  escribe(juego / "g.bin.part.json" / "dentro", "dos");
  escribe(juego / "g.bin.part.json.tmp" / "dentro", "tres");
  escribe(juego / "h.bin.part" / "dentro", "cuatro");
  escribe(juego / ".tvh" / "cerrojo" / "dentro", "cinco");
  escribe(juego / ".tvh" / "hashes.json" / "dentro", "seis");
  escribe(juego / ".tvh" / "version.txt" / "dentro", "siete");
  auto m = motor();
  m->descargar({indice(eg), indice(eh)});
  m->escribe_propio("version.txt", "12.1.0");
  EXPECT_EQ(lee(juego / ".tvh" / "version.txt"), "12.1.0");
  EXPECT_EQ(lee(juego / "g.bin"), g);
  EXPECT_EQ(lee(juego / "h.bin"), h);
  EXPECT_TRUE(fs::is_regular_file(juego / ".tvh" / "cerrojo"));
  EXPECT_TRUE(fs::is_regular_file(juego / ".tvh" / "hashes.json"));
  const fs::path aparte = carpeta_de_apartados(juego.ruta());
  EXPECT_EQ(lee(aparte / "g.bin.part" / "dentro"), "uno");
  EXPECT_EQ(lee(aparte / "g.bin.part.json" / "dentro"), "dos");
  EXPECT_EQ(lee(aparte / "g.bin.part.json.tmp" / "dentro"), "tres");
  EXPECT_EQ(lee(aparte / "h.bin.part" / "dentro"), "cuatro");
  EXPECT_EQ(lee(aparte / ".tvh" / "cerrojo" / "dentro"), "cinco");
  EXPECT_EQ(lee(aparte / ".tvh" / "hashes.json" / "dentro"), "seis");
  EXPECT_EQ(lee(aparte / ".tvh" / "version.txt" / "dentro"), "siete");
  EXPECT_EQ(cache_guardada().at("g.bin").md5, md5_hex(g));
}

// A file with other names (a backup made of hard links, a client installed from
// a publishing folder's objects) is rebuilt in a file of its own and renamed over
// the name: the other names keep their bytes. The same for a `.part`.
TEST_F(Descarga, UnArchivoConOtrosNombresNoSeEscribeEnSuSitio) {
  CarpetaTemporal fuera;
  const std::string g = bytes_azar(3 * kTrozo, 36), h = bytes_azar(3 * kTrozo, 37);
  std::string viejo = g;
  viejo[kTrozo + 9] = static_cast<char>(viejo[kTrozo + 9] ^ 1);
  Json eg = publica("g.bin", g, true);
  Json eh = publica("h.bin", h, true);
  escribe(fuera / "copia_g", viejo);
  fs::create_hard_link(fuera / "copia_g", juego / "g.bin");
  // A `.part` that is a link too, with a state of the launcher's that names its
  // first chunk.
  std::string a_medias = h.substr(0, kTrozo) + std::string(2 * kTrozo, 'w');
  escribe(fuera / "copia_h", a_medias);
  fs::create_hard_link(fuera / "copia_h", juego / "h.bin.part");
  escribe(juego / "h.bin.part.json",
          Json{{"tam", 3 * kTrozo}, {"trozo", kTrozo}, {"md5", md5_hex(h)}, {"buenos", {0}}}.dump());
  auto m = motor();
  // A repair: the full check finds the wrong chunk of g.bin; h.bin is missing.
  const std::vector<std::uint32_t> faltan = m->comprobar(true);
  ASSERT_EQ(faltan.size(), 2u);
  m->descargar(faltan);
  EXPECT_EQ(lee(fuera / "copia_g"), viejo);
  EXPECT_EQ(lee(fuera / "copia_h"), a_medias);
  EXPECT_EQ(lee(juego / "g.bin"), g);
  EXPECT_EQ(lee(juego / "h.bin"), h);
  EXPECT_EQ(rangos("g.bin"), (std::vector<std::string>{rango(1, 2 * kTrozo - 1)}));
  EXPECT_EQ(rangos("h.bin"), (std::vector<std::string>{rango(1, 2 * kTrozo - 1), rango(2, 3 * kTrozo - 1)}));
  EXPECT_EQ(identidad(juego / "g.bin")->enlaces, 1u);
  EXPECT_EQ(identidad(fuera / "copia_g")->enlaces, 1u);
  EXPECT_FALSE(fs::exists(juego / "h.bin.part.tmp"));
  const std::vector<std::string> l = lineas_log();
  EXPECT_NE(std::find(l.begin(), l.end(), "g.bin: tiene 2 nombres (enlaces duros): se rehace en un archivo propio"),
            l.end());
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "'h.bin.part' tenía 2 nombres (enlaces duros): se copia a un archivo propio antes de escribir en él"),
            l.end());
  EXPECT_TRUE(motor()->comprobar(true).empty());
}

// Bytes are vouched for only as they were hashed: another program's write into a
// `.part` between the download's own, or another file put at its name, loses the
// proof; the file is proven again, and what the other program changed fetched
// again. One that keeps at it fails the file, which is neither renamed nor
// recorded.
TEST_F(Descarga, OtroProgramaQueEscribeEnElPartNoQuedaCertificado) {
  const std::string datos = bytes_azar(3 * kTrozo, 38), entero = bytes_azar(5000, 39);
  Json e = publica("p", datos, true);
  Json w = publica("w", entero, false);
  struct Caso {
    const char* nombre;
    std::uint32_t entrada;
    int veces;  // requests at which the other program acts (-1: every one)
    std::function<void(int)> hace;  // given the count of requests of the file
    bool bien;
  };
  const fs::path part = juego / "p.part";
  const Caso casos[] = {
      // Into chunk 0, already written, while chunk 2 travels.
      {"escribe una vez", indice(e), 1, [&](int) { escribe_ajeno(part, 5); }, true},
      // Another file of the same bytes takes the name while chunk 2 travels.
      {"otro archivo", indice(e), 1,
       [&](int) {
         escribe(juego / "otro", lee(part));
         reemplaza(juego / "otro", part);
       },
       true},
      // Each time into the chunk after the one travelling, which every pass has
      // proven or written by the end.
      {"escribe siempre", indice(e), -1, [&](int n) { escribe_ajeno(part, (n % 3) * kTrozo + 5); }, false},
      {"en un archivo entero", indice(w), 1, [&](int) { escribe_ajeno(juego / "w.part", 7); }, true},
  };
  for (const Caso& c : casos) {
    fs::remove_all(juego.ruta());
    fs::create_directories(juego.ruta());
    servidor.olvida_peticiones();
    int peticion = 0, hechas = 0;
    Intruso intruso([&](const std::string& url) {
      // The third request of the chunked file is chunk 2's; the whole file's first.
      const bool es_p = url.size() >= 2 && url.compare(url.size() - 2, 2, "/p") == 0;
      if (c.entrada == indice(e) ? (es_p && ++peticion >= 3) : true) {
        if (c.veces < 0 || hechas < c.veces) {
          ++hechas;
          c.hace(peticion);
        }
      }
    });
    ServiciosMotor s = servicios();
    s.http = &intruso;
    Motor m(manifest, servidor.url("manifest.json"), juego.ruta(), cola, [this](const std::string& l) {
      std::lock_guard<std::mutex> g(m_logs);
      logs.push_back(l);
    }, s);
    logs.clear();
    const std::string rel = c.entrada == indice(e) ? "p" : "w";
    if (c.bien) {
      m.descargar({c.entrada});
      EXPECT_EQ(lee(juego / rel), c.entrada == indice(e) ? datos : entero) << c.nombre;
      EXPECT_EQ(cache_guardada().at(rel).md5, md5_hex(c.entrada == indice(e) ? datos : entero)) << c.nombre;
      EXPECT_EQ(m.avance().hechos, c.entrada == indice(e) ? 3 * kTrozo : 5000) << c.nombre;
    } else {
      try {
        m.descargar({c.entrada});
        ADD_FAILURE() << c.nombre;
      } catch (const Error& ex) {
        EXPECT_STREQ(ex.what(), "no se pudo descargar p (otro programa cambió 'p.part' mientras se descargaba; "
                                "cierra el programa que lo usa)");
      }
      EXPECT_FALSE(fs::exists(juego / rel)) << c.nombre;
      EXPECT_EQ(cache_guardada().count(rel), 0u) << c.nombre;
    }
    const std::vector<std::string> l = lineas_log();
    EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& x) {
      return x.find("otro programa cambió '") != std::string::npos;
    })) << c.nombre;
  }
}

TEST_F(Descarga, RutaInseguraNoTocaNada) {
  Json e{{"path", "../fuera"}, {"size", 1}, {"md5", "x"}};
  manifest["files"].push_back(e);
  try {
    motor()->descargar({indice(e)});
    FAIL();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "ruta no valida en el manifest: '../fuera'");
  }
  EXPECT_TRUE(servidor.peticiones().empty());
}

}  // namespace
}  // namespace tvh::prueba
