#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <set>
#include <thread>

#include "comun/texto_fallo.h"
#include "engine/trozos.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "tests/engine/descarga_fixture.h"

namespace tvh::prueba {
namespace {

using Descargar = TiendaPrueba;

std::vector<Evento> todos(ColaEventos& c) {
  auto d = c.toma_todos();
  return {d.begin(), d.end()};
}

// While every worker waits for a busy server and nothing arrives, the player is
// told when it will be asked again.
TEST_F(Descargar, ElMonitorDiceCuandoSeVuelveAPedir) {
  const std::string datos = bytes_azar(3000, 40);
  publica("a", datos, false);
  servidor.responde_estado("a", 503, 3, "60");
  motor()->descargar(todas());
  EXPECT_EQ(lee(juego / "a"), datos);
  int avisos = 0;
  for (const Evento& e : todos(cola)) {
    const auto* o = std::get_if<ev::ServidorOcupado>(&e);
    if (o == nullptr) continue;
    ++avisos;
    EXPECT_GT(o->segundos, 0);
    EXPECT_LE(o->segundos, 75);
  }
  EXPECT_GT(avisos, 0);
}

// Mirrors: one dead from the start, one that dies in the middle, one serving wrong
// bytes for a while; the install ends identical, the work spread over the live ones.
TEST_F(Descargar, EspejosMuertosOQueMuerenOQueMientenNoLaImpiden) {
  std::vector<std::string> datos;
  for (std::uint32_t i = 0; i < 6; ++i) {
    datos.push_back(bytes_azar(3 * kTrozo + 1000 * i, 70 + i));
    publica("f" + std::to_string(i), datos.back(), i % 2 == 0);
  }
  int muerto = 0;
  {
    ServidorPrueba efimero(tienda.ruta());
    muerto = efimero.puerto();
  }
  auto muere = std::make_unique<ServidorPrueba>(tienda.ruta());
  ServidorPrueba miente(tienda.ruta());
  manifest["mirrors"] = Json{"http://127.0.0.1:" + std::to_string(muerto) + "/", muere->url(), miente.url()};
  for (std::size_t i = 0; i < datos.size(); ++i) {
    const std::string rel = "f" + std::to_string(i);
    // Transfers linger; the mirror that dies holds its answers halfway until it
    // does, so it dies with requests in flight.
    for (ServidorPrueba* s : {&servidor, &miente}) s->estanca(rel, kTrozo / 2, 20);
    muere->retiene(rel, kTrozo / 2);
    miente.corrompe(rel, 10, 20, 2);
  }
  auto m = motor(5, 5);
  std::size_t al_morir = 0;
  std::thread verdugo([&] {
    espera_hasta([&] { return muere->retenidas() > 0; }, std::chrono::seconds(60));
    al_morir = muere->peticiones().size();
    muere.reset();
  });
  m->descargar(todas());
  verdugo.join();
  for (std::size_t i = 0; i < datos.size(); ++i) EXPECT_EQ(lee(juego / ("f" + std::to_string(i))), datos[i]) << i;
  EXPECT_GT(al_morir, 0u);
  EXPECT_FALSE(servidor.peticiones().empty());
  EXPECT_FALSE(miente.peticiones().empty());
  std::size_t cambios = 0;
  for (const std::string& l : lineas_log()) cambios += l.find("se pide a otra fuente") != std::string::npos;
  EXPECT_GT(cambios, 0u);
}

TEST_F(Descargar, LosMayoresPrimeroYProgresoPeriodico) {
  const std::pair<const char*, std::size_t> ficheros[] = {
      {"pequeno1", 1000}, {"g5", 5 * 65536}, {"g3a", 3 * 65536}, {"pequeno2", 2000},
      {"g3b", 3 * 65536}, {"g4", 4 * 65536}, {"pequeno3", 10}};
  std::uint32_t semilla = 1;
  for (auto [rel, tam] : ficheros) publica(rel, bytes_azar(tam, semilla++), false);
  // The four largest are held in flight until all four have been asked for, so
  // no worker takes a fifth before the order of taking shows in the announcements.
  for (auto [rel, tam] : ficheros) servidor.estanca(rel, 1, 30);
  for (const char* rel : {"g5", "g4", "g3a", "g3b"}) servidor.retiene(rel, 1, 1);
  auto m = motor();
  std::thread suelta([&] {
    espera_hasta([&] { return servidor.retenidas() == 4; }, std::chrono::seconds(60));
    servidor.suelta();
  });
  m->descargar(todas());
  suelta.join();
  std::vector<std::string> anunciados;
  std::int64_t ultimo_hecho = -1;
  for (const Evento& e : todos(cola)) {
    if (const auto* f = std::get_if<ev::Fichero>(&e)) anunciados.push_back(f->ruta);
    if (const auto* d = std::get_if<ev::Descarga>(&e)) {
      EXPECT_EQ(d->total, m->avance().total);
      EXPECT_GE(d->hecho, ultimo_hecho);
      ultimo_hecho = d->hecho;
    }
  }
  ASSERT_EQ(anunciados.size(), 7u);
  EXPECT_EQ(std::set<std::string>(anunciados.begin(), anunciados.begin() + 4),
            (std::set<std::string>{"g5", "g4", "g3a", "g3b"}));
  EXPECT_EQ(ultimo_hecho, m->avance().total);
  for (auto [rel, tam] : ficheros) EXPECT_EQ(fs::file_size(juego / rel), tam) << rel;
  Json cache = Json::parse(lee(juego / ".tvh" / "hashes.json"));
  EXPECT_EQ(cache.size(), 7u);
}

TEST_F(Descargar, ListaVacia) {
  // On the real clock: the workers end long before the monitor's first 0.5 s.
  Motor m(manifest, servidor.url("manifest.json"), juego.ruta(), cola, [](const std::string&) {});
  m.descargar({});
  auto recibidos = todos(cola);
  EXPECT_LE(recibidos.size(), 1u);
  for (const Evento& e : recibidos) {
    const auto& d = std::get<ev::Descarga>(e);
    EXPECT_EQ(d.total, 0);
    EXPECT_EQ(d.velocidad, 0.0);
  }
  EXPECT_TRUE(fs::exists(juego / ".tvh" / "hashes.json"));
}

// Two entries naming one file would have two workers write it at once.
TEST_F(Descargar, RutaRepetidaNoPideNada) {
  publica("a", "primero", false);
  publica("Data/X.mpq", "uno", false);
  publica("b", "otro", false);
  publica("data/x.MPQ", "dos", false);
  auto m = motor();
  try {
    m->descargar(todas());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ruta repetida en el manifest: 'data/x.MPQ' (ya está como 'Data/X.mpq')");
  }
  EXPECT_TRUE(servidor.peticiones().empty());
  EXPECT_TRUE(fs::is_empty(juego.ruta()));
  EXPECT_TRUE(todos(cola).empty());
}

TEST_F(Descargar, UnFalloParaATodosYConservaLoTerminado) {
  for (int i = 0; i < 6; ++i) publica("ok" + std::to_string(i), bytes_azar(1000, static_cast<std::uint32_t>(i)), false);
  Json grande = publica("grande", bytes_azar(4 * kTrozo, 50), true);
  // The large transfer is held until the failure has stopped the run.
  servidor.retiene("grande", 100000);
  publica("roto", "contenido", false);
  servidor.responde_estado("roto", 404);
  auto m = motor();
  std::thread suelta([&] {
    espera_hasta([&] { return m->pausado(); }, std::chrono::seconds(60));
    servidor.limpia_fallos();
    servidor.suelta();
  });
  try {
    m->descargar(todas());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no se pudo descargar roto");
  }
  suelta.join();
  EXPECT_TRUE(m->pausado());
  EXPECT_FALSE(fs::exists(juego / "grande")) << "the large transfer was stopped";
  Json cache = Json::parse(lee(juego / ".tvh" / "hashes.json"));
  std::int64_t terminados = 0;
  for (int i = 0; i < 6; ++i) {
    std::string rel = "ok" + std::to_string(i);
    if (fs::exists(juego / rel)) {
      EXPECT_TRUE(cache.contains(rel)) << rel;
      terminados += 1000;
    }
  }
  std::int64_t trozos_guardados = 0;
  if (fs::exists(juego / "grande.part.json")) {
    trozos_guardados = static_cast<std::int64_t>(lee_estado_trozos(lee(juego / "grande.part.json"))->buenos.size());
  }
  EXPECT_EQ(m->avance().hechos, terminados + trozos_guardados * kTrozo) << "partial attempts were taken back";
}

TEST_F(Descargar, TamanosQueDesbordanNoPidenNada) {
  const std::int64_t mitad = INT64_MAX / 2 + 1;
  manifest["files"].push_back(Json{{"path", "a"}, {"size", mitad}, {"md5", "x"}});
  manifest["files"].push_back(Json{{"path", "b"}, {"size", std::to_string(mitad)}, {"md5", "y"}});
  try {
    motor()->descargar({0, 1});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "el manifest suma más bytes de los que se pueden contar");
  }
  EXPECT_TRUE(servidor.peticiones().empty());
}

TEST_F(Descargar, PausaTerminaConPausadoSinIntentosAMedias) {
  publica("a", bytes_azar(3 * kTrozo, 60), true);
  publica("b", bytes_azar(3 * kTrozo, 61), true);
  // Every chunk waits for the test past its first bytes; chunks are let go until
  // more than one has come, and the player then pauses with the others in flight.
  servidor.retiene("a", 200000);
  servidor.retiene("b", 200000);
  auto m = motor();
  std::thread pausa([&] {
    while (m->avance().bajados <= kTrozo) {
      espera_hasta([&] { return servidor.retenidas() > 0 || m->avance().bajados > kTrozo; },
                   std::chrono::seconds(60));
      if (m->avance().bajados <= kTrozo) servidor.suelta();
    }
    m->pausa();
    servidor.limpia_fallos();
    servidor.suelta();
  });
  EXPECT_THROW(m->descargar(todas()), Pausado);
  pausa.join();
  std::int64_t guardados = 0;
  for (const char* rel : {"a", "b"}) {
    fs::path estado = juego / (std::string(rel) + ".part.json");
    if (fs::exists(estado)) guardados += static_cast<std::int64_t>(lee_estado_trozos(lee(estado))->buenos.size());
  }
  EXPECT_EQ(m->avance().hechos, guardados * kTrozo);
  EXPECT_TRUE(fs::exists(juego / ".tvh" / "hashes.json")) << "saved whatever the outcome";
}

// Out of threads the run ends with a readable error, instead of the process ending.
TEST_F(Descargar, SinHilosTerminaConUnErrorLegible) {
  const Json e = publica("a", "contenido", false);
  auto m = motor();
  SinHilosNuevos sin_hilos;
  if (!sin_hilos.hecho()) GTEST_SKIP() << "no way to refuse threads here";
  try {
    m->descargar({indice(e)});
    ADD_FAILURE() << "no falló";
  } catch (const std::exception& ex) {
    EXPECT_EQ(texto_fallo(ex).rfind("recursos del sistema agotados", 0), 0u) << texto_fallo(ex);
  }
  EXPECT_FALSE(fs::exists(juego / "a"));
  EXPECT_FALSE(fs::exists(juego / "a.part"));
}

TEST_F(Descargar, UnFalloDeMemoriaSeLeeEnEspanol) {
  // Every request fails as an allocation would, deep in a worker.
  struct SinMemoria : ClienteHttp {
    std::unique_ptr<RespuestaHttp> get(const PeticionHttp&) override { throw std::bad_alloc(); }
  } sin_memoria;
  const Json entero = publica("entero", "contenido", false);
  const Json troceado = publica("troceado", bytes_azar(2 * kTrozo, 3), true);
  const std::pair<Json, std::string> casos[] = {
      {entero, "no se pudo descargar entero"},
      {troceado, "no se pudo descargar troceado (memoria insuficiente (std::bad_alloc))"},
  };
  for (const auto& [e, esperado] : casos) {
    SCOPED_TRACE(esperado);
    Motor m(manifest, servidor.url("manifest.json"), juego.ruta(), cola,
            [this](const std::string& l) {
              std::lock_guard<std::mutex> g(m_logs);
              logs.push_back(l);
            },
            ServiciosMotor{&sin_memoria, &reloj, 30});
    try {
      m.descargar({indice(e)});
      ADD_FAILURE() << "no falló";
    } catch (const Error& ex) {
      EXPECT_EQ(std::string(ex.what()), esperado);
    }
  }
  const auto l = lineas_log();
  EXPECT_NE(std::find(l.begin(), l.end(), "entero: intento 1: memoria insuficiente (std::bad_alloc)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "troceado trozo 0: intento 1: memoria insuficiente (std::bad_alloc)"),
            l.end());
}

}  // namespace
}  // namespace tvh::prueba
