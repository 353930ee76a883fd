// The single-instance lock against what may really sit on its port: another
// launcher, a closed connection in TIME_WAIT, a client of another program.
#include "app/candado.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/servicios.h"
#include "tests/soporte/cliente_crudo.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

int puerto_libre() {
  std::mt19937 g(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    int puerto = 20000 + static_cast<int>(g() % 30000);
    std::intptr_t s = escucha_local(puerto);
    if (s >= 0) {
      // Closed without a connection: nothing lingers on the port.
      cierra_socket(s);
      return puerto;
    }
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

struct Liberador {
  ~Liberador() {
    suelta_candado();
    al_pedir_frente(nullptr);
  }
};

TEST(Candado, ElLauncherQueLoTieneContestaYNadieMasEscucha) {
  RelojFalso reloj;
  const int p = puerto_libre();
  Liberador l;
  ASSERT_EQ(instancia_unica(reloj, p), Candado::tomado);
  EXPECT_EQ(texto_candado(Candado::tomado, p), "");
  // More probes than the backlog holds: each one is taken and let go, so none is
  // refused. (One that comes while the queue of one is still full may wait for
  // the system's retry and time out: that, too, tells a launcher is there.)
  EXPECT_EQ(sondea_local(p, 2.0), Sondeo::acepta);
  for (int i = 0; i < 6; ++i) EXPECT_NE(sondea_local(p, 2.0), Sondeo::rechaza) << i;
  EXPECT_EQ(escucha_local(p), -1);
  EXPECT_EQ(escucha_local(p, true), -1) << "address reuse never beside a listener";
  suelta_candado();
  EXPECT_EQ(sondea_local(p, 2.0), Sondeo::rechaza);
  std::intptr_t otra = escucha_local(p);
  EXPECT_GE(otra, 0) << "released, and the answered probes left nothing on the port";
  cierra_socket(otra);
}

// The launcher takes the port before its window and answers on it only once the
// window is built: a probe meanwhile must still find a launcher there.
TEST(Candado, TomadoSinSuHiloAunPareceUnLauncher) {
  RelojFalso reloj;
  const int p = puerto_libre();
  Liberador l;
  ASSERT_EQ(instancia_unica(reloj, p, false), Candado::tomado);
  EXPECT_EQ(sondea_local(p, 2.0), Sondeo::acepta) << "the listener's queue takes it";
  atiende_candado();
  // A probe may meet the queue still full and time out: not refused either.
  for (int i = 0; i < 2; ++i) EXPECT_NE(sondea_local(p, 0.3), Sondeo::rechaza) << i;
  suelta_candado();
  EXPECT_EQ(sondea_local(p, 2.0), Sondeo::rechaza);

  // Released before its thread ever started: the port is free all the same.
  ASSERT_EQ(instancia_unica(reloj, p, false), Candado::tomado);
  suelta_candado();
  std::intptr_t otra = escucha_local(p);
  EXPECT_GE(otra, 0);
  cierra_socket(otra);

  // With no thread to be had the port stays taken, and is let go on release.
  ASSERT_EQ(instancia_unica(reloj, p, false), Candado::tomado);
  {
    SinHilosNuevos sin_hilos;
    atiende_candado();
  }
  EXPECT_NE(sondea_local(p, 0.3), Sondeo::rechaza);
  suelta_candado();
  otra = escucha_local(p);
  EXPECT_GE(otra, 0);
  cierra_socket(otra);
}

TEST(Candado, OtroLauncherEscuchandoHaceRetirarseTrasLosDoceIntentos) {
  RelojFalso reloj;
  const int p = puerto_libre();
  std::intptr_t otro = escucha_local(p);
  ASSERT_GE(otro, 0);
  std::atomic<bool> parar{false};
  std::thread atiende([&] {
    while (!parar) acepta_y_cierra(otro, 0.05);
  });
  const double t0 = reloj.ahora();
  // An older build accepts and closes without a word: it is asked every time, and
  // never says it will show itself.
  EXPECT_FALSE(pide_al_frente(p));
  EXPECT_EQ(instancia_unica(reloj, p), Candado::otro_launcher);
  EXPECT_DOUBLE_EQ(reloj.ahora() - t0, 6.0) << "12 attempts 0.5 s apart";
  EXPECT_NE(texto_candado(Candado::otro_launcher, p).find("este arranque termina"), std::string::npos);
  parar = true;
  atiende.join();
  cierra_socket(otro);
}

// A second start finds the launcher, asks it for its window and leaves at once;
// the launcher shows itself and goes on holding the lock.
TEST(Candado, UnSegundoArranquePideLaVentanaYSeVaEnElActo) {
  RelojFalso reloj;
  const int p = puerto_libre();
  Liberador l;
  std::atomic<int> pedidas{0};
  al_pedir_frente([&] { ++pedidas; });
  ASSERT_EQ(instancia_unica(reloj, p), Candado::tomado);
  const double t0 = reloj.ahora();
  EXPECT_EQ(instancia_unica(reloj, p), Candado::otro_launcher_al_frente);
  EXPECT_EQ(pedidas.load(), 1);
  EXPECT_DOUBLE_EQ(reloj.ahora(), t0) << "no wait for the lock";
  const std::string nota = texto_candado(Candado::otro_launcher_al_frente, p);
  EXPECT_NE(nota.find("ya hay un launcher abierto"), std::string::npos) << nota;
  // Again and again: each start is one request.
  EXPECT_TRUE(pide_al_frente(p));
  EXPECT_TRUE(pide_al_frente(p));
  EXPECT_EQ(pedidas.load(), 3);
  EXPECT_EQ(escucha_local(p), -1) << "still held";
  EXPECT_EQ(escucha_en(p), std::optional<bool>(true));

  // Taken before its window, the launcher answers once its thread runs: a newcomer
  // that connected meanwhile waits in the queue, and is not lost. Its side is
  // played here step by step, so it is known to be queued before anyone answers.
  suelta_candado();
  ASSERT_EQ(instancia_unica(reloj, p, false), Candado::tomado);
  const std::intptr_t c = conecta_local(p, 2.0);
  ASSERT_GE(c, 0);
  atiende_candado();
  EXPECT_EQ(recibe_linea(c, 64, 5.0), "TORVENHOLD-Launcher candado 1\n");
  EXPECT_TRUE(envia_local(c, "al-frente\n", 2.0));
  EXPECT_EQ(recibe_linea(c, 64, 5.0), "al-frente: ok\n");
  corta_conexion(c);
  EXPECT_EQ(pedidas.load(), 4);
}

// Whatever else connects is cut without effect, and the launcher still answers the
// next one that asks properly: a probe that closes, a stranger's bytes, a line
// that is almost the request, one that says nothing until it is cut.
TEST(Candado, SoloLaPeticionExactaTraeLaVentana) {
  RelojFalso reloj;
  const int p = puerto_libre();
  Liberador l;
  std::atomic<int> pedidas{0};
  al_pedir_frente([&] { ++pedidas; });
  ASSERT_EQ(instancia_unica(reloj, p), Candado::tomado);
  for (const std::string& dice : {std::string(), std::string("GET / HTTP/1.1\r\n\r\n"), std::string("al-frente"),
                                  std::string("al-frente\r\n"), std::string("al-frente\nal-frente\n"),
                                  std::string(5000, 'a')}) {
    const std::intptr_t c = conecta_local(p, 2.0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(recibe_linea(c, 64, 2.0), "TORVENHOLD-Launcher candado 1\n");
    if (!dice.empty()) envia_local(c, dice, 2.0);
    // Cut, or at most the answer's absence: never "ok".
    EXPECT_EQ(recibe_linea(c, 64, 3.0).find("ok"), std::string::npos) << dice.substr(0, 20);
    corta_conexion(c);
  }
  EXPECT_EQ(pedidas.load(), 0);
  EXPECT_TRUE(pide_al_frente(p));
  EXPECT_EQ(pedidas.load(), 1);

  // Without a function to run, the request is not answered: the newcomer reads an
  // older build and keeps to the old way.
  al_pedir_frente(nullptr);
  EXPECT_FALSE(pide_al_frente(p));
}

// What cannot be staged here, brought about by the socket calls: a port Windows
// keeps for itself (WSAEACCES until the next restart, whoever asks).
TEST(Candado, PuertoProhibidoSeJuzgaPorQuienEscucha) {
  RelojFalso reloj;
  const int p = puerto_libre();
  Liberador l;
  PuertoCandado ops;
  int intentos = 0;
  ops.escucha = [&](int, bool, FalloEscucha* fallo) -> std::intptr_t {
    ++intentos;
    if (fallo != nullptr) *fallo = FalloEscucha::prohibido;
    return -1;
  };
  // Nobody listens: the launcher runs at once without the lock, and says why.
  ops.escuchado = [](int) { return false; };
  EXPECT_EQ(instancia_unica(reloj, p, true, ops), Candado::sin_permiso);
  EXPECT_EQ(intentos, 1);
  EXPECT_TRUE(reloj.esperas().empty()) << "nothing to wait for";
  const std::string nota = texto_candado(Candado::sin_permiso, p);
  EXPECT_NE(nota.find("no deja usar el puerto " + std::to_string(p)), std::string::npos) << nota;
  EXPECT_NE(nota.find("sin candado"), std::string::npos) << nota;
  suelta_candado();

  // A listener there is another launcher, whatever the bind said: asked each time.
  ops.escuchado = [](int) { return true; };
  int pedidas = 0;
  ops.pide_frente = [&](int) { return ++pedidas == 3; };
  intentos = 0;
  EXPECT_EQ(instancia_unica(reloj, p, true, ops), Candado::otro_launcher_al_frente);
  EXPECT_EQ(intentos, 3);
  ops.pide_frente = [](int) { return false; };
  intentos = 0;
  EXPECT_EQ(instancia_unica(reloj, p, true, ops), Candado::otro_launcher);
  EXPECT_EQ(intentos, 12);
}

// Looked up in the system's table: a listener is seen as long as it listens, and
// the lock's own is one.
TEST(Candado, ElListenerSeVeEnLaTablaDelSistema) {
  RelojFalso reloj;
  const int p = puerto_libre();
  ASSERT_EQ(escucha_en(p), std::optional<bool>(false));
  {
    Liberador l;
    ASSERT_EQ(instancia_unica(reloj, p), Candado::tomado);
    EXPECT_EQ(escucha_en(p), std::optional<bool>(true));
    suelta_candado();
    EXPECT_EQ(escucha_en(p), std::optional<bool>(false));
    // Taken again after a new build did not come up.
    retoma_candado();
    EXPECT_EQ(escucha_en(p), std::optional<bool>(true));
  }
  EXPECT_EQ(escucha_en(p), std::optional<bool>(false));
}

TEST(Candado, UnaConexionCerradaEnElPuertoNoEsUnLauncher) {
  CarpetaTemporal t;
  ServidorPrueba servidor(t / "srv");
  RelojFalso reloj;
  const int p = puerto_libre();
  {
    // An outgoing connection that used the port as its local end and closed first.
    ClienteCrudo c(servidor.puerto(), p);
    c.cierra_primero(std::chrono::seconds(2));
  }
  Liberador l;
  const Candado c = instancia_unica(reloj, p);
  // Linux keeps a client's TIME_WAIT even from a bind with address reuse unless the
  // client had asked for reuse too; the launcher then runs without the lock.
  EXPECT_TRUE(c == Candado::tomado || c == Candado::tomado_reutilizando || c == Candado::sin_candado);
  std::printf("[ INFO     ] TIME_WAIT en el puerto: %s\n", c == Candado::tomado               ? "tomado sin más"
                                                         : c == Candado::tomado_reutilizando ? "tomado reutilizando"
                                                                                               : "sin candado");
  if (c != Candado::sin_candado) {
    EXPECT_EQ(sondea_local(p, 2.0), Sondeo::acepta);
  }
}

TEST(Candado, UnClienteDeOtroProgramaEnElPuertoDejaSeguirYLuegoSeToma) {
  CarpetaTemporal t;
  ServidorPrueba servidor(t / "srv");
  RelojFalso reloj;
  const int p = puerto_libre();
  auto c = std::make_unique<ClienteCrudo>(servidor.puerto(), p);
  const Candado r = instancia_unica(reloj, p);
  Liberador l;
  EXPECT_EQ(r, Candado::sin_candado);
  EXPECT_NE(texto_candado(r, p).find("sin candado"), std::string::npos);
  EXPECT_EQ(sondea_local(p, 2.0), Sondeo::rechaza);
  // The program lets go of the port without leaving it in TIME_WAIT.
  c->corta();
  EXPECT_TRUE(espera_hasta([&] { return sondea_local(p, 2.0) == Sondeo::acepta; })) << "taken once free";
}

}  // namespace
}  // namespace tvh::prueba
