#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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

// Empties the queue, so a second call returns just what arrived since.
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
    EXPECT_FALSE(o->sin_conexion);
  }
  EXPECT_GT(avisos, 0);
}

// Refuses connections while told, as a store that is down does; else the real client.
struct ClienteQueRechaza : ClienteHttp {
  std::unique_ptr<ClienteHttp> real = crea_cliente_http();
  std::function<bool(const std::string& url)> rechaza;
  std::unique_ptr<RespuestaHttp> get(const PeticionHttp& p) override {
    if (rechaza(p.url)) throw ErrorHttp::rechazada("conexión rechazada (prueba)");
    return real->get(p);
  }
};

// A store that refuses connections is down, not busy: the player reads "Sin
// conexión", and it is asked again within seconds.
TEST_F(Descargar, ElMonitorDiceSinConexion) {
  const std::string datos = bytes_azar(3000, 41);
  publica("a", datos, false);
  ClienteQueRechaza cliente;
  std::atomic<int> rechazos{0};
  cliente.rechaza = [&](const std::string&) { return rechazos++ < 5; };
  ServiciosMotor s = servicios();
  s.http = &cliente;
  Motor m(manifest, servidor.url("manifest.json"), juego.ruta(), cola, [](const std::string&) {}, s);
  m.descargar(todas());
  EXPECT_EQ(lee(juego / "a"), datos);
  int avisos = 0;
  for (const Evento& e : todos(cola)) {
    const auto* o = std::get_if<ev::ServidorOcupado>(&e);
    if (o == nullptr) continue;
    ++avisos;
    EXPECT_TRUE(o->sin_conexion);
    EXPECT_GT(o->segundos, 0);
    EXPECT_LE(o->segundos, 30);
  }
  EXPECT_GT(avisos, 0);
}

// After an outage, the first request the store answers ends every other worker's
// wait at once: none sits out its back-off while the store is back.
TEST_F(Descargar, LaPrimeraRespuestaTrasUnCorteDespiertaATodos) {
  const std::string da = bytes_azar(3000, 42), db = bytes_azar(2000, 43);
  publica("a", da, false);
  publica("b", db, false);
  // Waits for a refused connection pass only when something wakes them (bounded,
  // so that a fault fails the test instead of hanging it); the monitor's run free.
  struct RelojDespertable : RelojFalso {
    std::atomic<int> esperando{0}, despertadas{0}, agotadas{0};
    bool espera(Aviso& a, double segundos) override {
      if (segundos == 0.5) return RelojFalso::espera(a, segundos);
      ++esperando;
      const bool dado = espera_real(a, 10);
      ++(dado ? despertadas : agotadas);
      if (!dado) avanza(segundos);
      return dado;
    }
  } reloj_d;
  ClienteQueRechaza cliente;
  std::atomic<bool> vuelto{false};
  cliente.rechaza = [&](const std::string& url) {
    if (url.ends_with("/a")) return !vuelto.load();
    // "b" is asked only once "a" waits: its answer must end that wait.
    espera_hasta([&] { return reloj_d.esperando.load() > 0; });
    vuelto = true;
    return false;
  };
  ServiciosMotor s = servicios();
  s.http = &cliente;
  s.reloj = &reloj_d;
  Motor m(manifest, servidor.url("manifest.json"), juego.ruta(), cola,
          [this](const std::string& l) {
            std::lock_guard<std::mutex> g(m_logs);
            logs.push_back(l);
          },
          s);
  m.descargar(todas());
  EXPECT_EQ(lee(juego / "a"), da);
  EXPECT_EQ(lee(juego / "b"), db);
  EXPECT_EQ(reloj_d.despertadas.load(), 1);
  EXPECT_EQ(reloj_d.agotadas.load(), 0);
  const auto l = lineas_log();
  EXPECT_NE(std::find(l.begin(), l.end(), "a: el servidor vuelve a contestar; se reintenta ya"), l.end());
}

// Beside a mirror that serves 6 KB/s (above the throughput floor, so it is never
// cut), an install ends about as soon as the fast store alone would give it: the
// slow store's requests move to the fast one, and it gets no more while it is known
// to be slow. On the real clock: the speeds are real.
TEST_F(Descargar, UnEspejoLentoCuestaPoco) {
  std::vector<std::pair<std::string, std::string>> ficheros;
  for (std::uint32_t i = 0; i < 4; ++i) {
    ficheros.emplace_back("Data/grande" + std::to_string(i), bytes_azar(4 * kTrozo, 90 + i));
    publica(ficheros.back().first, ficheros.back().second, true);
  }
  for (std::uint32_t i = 0; i < 16; ++i) {
    ficheros.emplace_back("p" + std::to_string(i), bytes_azar(256 * 1024, 110 + i));
    publica(ficheros.back().first, ficheros.back().second, false);
  }
  ServidorPrueba lento(tienda.ruta());
  lento.limita_caudal(6000);
  manifest["mirrors"] = Json{lento.url()};
  Motor m(manifest, servidor.url("manifest.json"), juego.ruta(), cola,
          [this](const std::string& l) {
            std::lock_guard<std::mutex> g(m_logs);
            logs.push_back(l);
          },
          ServiciosMotor{nullptr, nullptr, 30, 60});
  const auto inicio = std::chrono::steady_clock::now();
  m.descargar(todas());
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  for (const auto& [rel, datos] : ficheros) EXPECT_EQ(lee(juego / ruta_de_utf8(rel)), datos) << rel;
  EXPECT_LT(segundos, 60);
  EXPECT_FALSE(lento.peticiones().empty()) << "the mirror was tried";
  EXPECT_LT(lento.bytes_servidos(), 200'000) << "and soon left";
  std::size_t pasadas = 0;
  for (const std::string& l : lineas_log()) pasadas += l.find(" que faltan se piden a " + servidor.url()) != std::string::npos;
  EXPECT_GT(pasadas, 0u);
  std::printf("20 MiB junto a un espejo a 6 KB/s: %.2f s\n", segundos);
}

// Only what is kept counts towards the speed: a chunk that came wrong is taken back.
TEST_F(Descargar, LaVelocidadCuentaSoloLoQueSeQueda) {
  const std::string troceado = bytes_azar(3 * kTrozo, 44), entero = bytes_azar(70000, 45);
  publica("t", troceado, true);
  publica("e", entero, false);
  servidor.corrompe("t", 5, 6, 1);
  servidor.corrompe("e", 5, 6, 1);
  auto m = motor();
  m->descargar(todas());
  EXPECT_EQ(lee(juego / "t"), troceado);
  EXPECT_EQ(m->avance().guardados, static_cast<std::int64_t>(troceado.size() + entero.size()));
  EXPECT_EQ(m->avance().bajados, static_cast<std::int64_t>(troceado.size() + entero.size()) + kTrozo + 70000);
}

// The limit holds every worker together, and a change reaches a download that
// runs. On the real clock, briefly: 1 MiB at 2 MiB/s.
TEST_F(Descargar, ElLimiteFrenaATodosYCambiaEnMarcha) {
  for (std::uint32_t i = 0; i < 4; ++i) publica("l" + std::to_string(i), bytes_azar(256 * 1024, 120 + i), false);
  auto limite = std::make_shared<LimiteDescarga>();
  limite->pon_kib(2048);
  ServiciosMotor s{nullptr, nullptr, 30, 60};
  s.limite = limite;
  auto corre = [&](const fs::path& dir, const std::function<void(Motor&)>& durante) {
    Motor m(manifest, servidor.url("manifest.json"), dir, cola, [](const std::string&) {}, s);
    std::thread t([&] { durante(m); });
    const auto inicio = std::chrono::steady_clock::now();
    m.descargar(todas());
    t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  };
  // Each worker reads one piece (1/20 s of the limit) before it first pays.
  EXPECT_GE(corre(juego.ruta(), [](Motor&) {}), 0.5 - 4 * 0.05);

  // At 64 KiB/s this would take 16 s; lifted once bytes flow, it ends at once.
  limite->pon_kib(64);
  CarpetaTemporal otra;
  EXPECT_LT(corre(otra.ruta(),
                  [&](Motor& m) {
                    espera_hasta([&] { return m.avance().bajados > 0; });
                    limite->pon_kib(0);
                  }),
            8);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(fs::file_size(otra / ("l" + std::to_string(i))), 256u * 1024);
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
  // A mirror's user and password are sent, never logged.
  const std::string con_clave = "http://espejo:clave-del-espejo@127.0.0.1:" + std::to_string(miente.puerto()) + "/";
  manifest["mirrors"] = Json{"http://u:clave-del-espejo@127.0.0.1:" + std::to_string(muerto) + "/", muere->url(), con_clave};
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
  for (const std::string& l : lineas_log()) {
    cambios += l.find("se pide a otra fuente") != std::string::npos;
    EXPECT_EQ(l.find("clave-del-espejo"), std::string::npos) << l;
  }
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
    // std::get throws on another kind of event, so this also proves that an empty list announces
    // no file.
    const auto& d = std::get<ev::Descarga>(e);
    EXPECT_EQ(d.total, 0);
    EXPECT_EQ(d.velocidad, 0.0);
  }
  // The cache is written even when there was nothing to download.
  EXPECT_TRUE(fs::exists(juego / ".tvh" / "hashes.json"));
}

// Two entries naming one file would have two workers write it at once.
TEST_F(Descargar, RutaRepetidaNoPideNada) {
  publica("a", "primero", false);
  publica("Data/X.mpq", "uno", false);
  publica("b", "otro", false);
  // Differs from the second entry in case alone, which would be the same file on a file system
  // that ignores case.
  publica("data/x.MPQ", "dos", false);
  auto m = motor();
  try {
    m->descargar(todas());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ruta repetida en el manifest: 'data/x.MPQ' (ya está como 'Data/X.mpq')");
  }
  EXPECT_TRUE(servidor.peticiones().empty());
  // Not even the cache folder exists: the list is checked before the install folder is touched, so
  // "a", which is valid, was not started either.
  EXPECT_TRUE(fs::is_empty(juego.ruta()));
  EXPECT_TRUE(todos(cola).empty());
}

TEST_F(Descargar, UnFalloParaATodosYConservaLoTerminado) {
  for (int i = 0; i < 6; ++i) publica("ok" + std::to_string(i), bytes_azar(1000, static_cast<std::uint32_t>(i)), false);
  Json grande = publica("grande", bytes_azar(4 * kTrozo, 50), true);
  servidor.estanca("grande", 100000, 300);
  publica("roto", "contenido", false);
  servidor.responde_estado("roto", 404);
  auto m = motor();
  try {
    m->descargar(todas());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no se pudo descargar roto");
  }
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
  // This is 2^62, so each size fits in 64 bits but the two add up to 2^63, one more than
  // INT64_MAX. The second size is written as text, which has to be counted as well.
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
  // Created after the store's server and the engine, so that the refusal falls on the threads the
  // run itself tries to start.
  SinHilosNuevos sin_hilos;
  if (!sin_hilos.hecho()) GTEST_SKIP() << "no way to refuse threads here";
  try {
    m->descargar({indice(e)});
    ADD_FAILURE() << "no falló";
  } catch (const std::exception& ex) {
    // rfind with position 0 is a prefix test: the system's own detail may follow the readable
    // text.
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
  // The final message carries the cause for a chunked file but not for a whole one, whose cause is
  // left to the log checked below.
  const std::pair<Json, std::string> casos[] = {
      {entero, "no se pudo descargar entero"},
      {troceado, "no se pudo descargar troceado (memoria insuficiente (std::bad_alloc))"},
  };
  for (const auto& [e, esperado] : casos) {
    SCOPED_TRACE(esperado);
    // A failed run leaves its engine paused, so each case builds a new one.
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
