// What only POSIX systems have: descriptors and close-on-exec, sessions, signals,
// shell scripts, a listener whose full queue drops handshakes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/consola.h"
#include "platform/error.h"
#include "platform/servicios.h"
#include "tests/soporte/informe_hijo.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;
using prueba::lee_informe;
using prueba::uno;
using Cronometro = std::chrono::steady_clock;

const fs::path kHijo = TVH_HIJO_PRUEBA;

double segundos_desde(Cronometro::time_point t) { return std::chrono::duration<double>(Cronometro::now() - t).count(); }

int puerto_de(std::intptr_t s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  EXPECT_EQ(getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &n), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  return ntohs(a.sin_port);
}

// A descriptor without close-on-exec, as a careless library might leave open: no
// child may inherit it.
class DescriptorHeredable {
 public:
  DescriptorHeredable() : fd_(open("/dev/null", O_RDONLY)) { EXPECT_GT(fd_, 2); }
  ~DescriptorHeredable() { close(fd_); }

 private:
  int fd_;
};

// Our standard input becomes a pipe for a while: a child that reads /dev/null then
// proves it was given /dev/null instead of inheriting ours.
class EntradaDeTuberia {
 public:
  EntradaDeTuberia() : guardada_(dup(0)) {
    int t[2];
    EXPECT_EQ(pipe2(t, O_CLOEXEC), 0);
    dup2(t[0], 0);
    close(t[0]);
    escritura_ = t[1];
  }
  ~EntradaDeTuberia() {
    dup2(guardada_, 0);
    close(guardada_);
    close(escritura_);
  }

 private:
  int guardada_;
  int escritura_ = -1;
};

TEST(ServiciosPosix, CerrojoCerradoAlEjecutar) {
  std::intptr_t s = escucha_local(0);  // the system picks a free port
  ASSERT_GE(s, 0);
  EXPECT_TRUE(fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC);
  puerto_de(s);
  cierra_socket(s);
}

// A listener whose accept queue is full drops new handshakes: the loopback way to
// get a connection that never opens.
TEST(ServiciosPosix, SondaTcpRespetaElTiempo) {
  std::intptr_t escucha = escucha_local(0);
  ASSERT_GE(escucha, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(puerto_de(escucha)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clientes;
  bool atascado = false;
  for (int i = 0; i < 16 && !atascado; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    clientes.push_back(c);
    if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) continue;
    pollfd p{c, POLLOUT, 0};
    atascado = poll(&p, 1, 200) == 0;
  }
  ASSERT_TRUE(atascado) << "the accept queue never filled";
  auto t0 = Cronometro::now();
  EXPECT_FALSE(conecta_tcp("127.0.0.1", puerto_de(escucha), 0.3));
  double t = segundos_desde(t0);
  EXPECT_GE(t, 0.29);
  EXPECT_LT(t, 0.8);
  for (int c : clientes) close(c);
  cierra_socket(escucha);
}

TEST(ServiciosPosix, EjecutaGuionesYSenales) {
  EntradaDeTuberia entrada;
  setenv("TVH_PRUEBA_PREVIA", "vieja", 1);
  struct Caso {
    std::string guion;
    std::map<std::string, std::string> entorno;
    int codigo;
    std::string salida;
  };
  const Caso casos[] = {
      {"kill -9 $$", {}, 128 + SIGKILL, ""},
      {"printf '%s|' \"$TVH_PRUEBA_PREVIA\"; env | grep -c '^TVH_PRUEBA_PREVIA='", {{"TVH_PRUEBA_PREVIA", "nueva"}}, 0,
       "nueva|1\n"},
      {"readlink /proc/self/fd/0", {}, 0, "/dev/null\n"},
  };
  for (const Caso& c : casos) {
    ResultadoProceso r = ejecuta("sh", {"-c", c.guion}, c.entorno, 10.0);
    EXPECT_EQ(r.codigo, c.codigo) << c.guion;
    EXPECT_EQ(r.salida, c.salida) << c.guion;
  }
  unsetenv("TVH_PRUEBA_PREVIA");
}

// Spawns from several threads at once, and a detached start forked meanwhile: no
// child may see another's pipes or a descriptor that lacks close-on-exec.
TEST(ServiciosPosix, ProcesosDesdeVariosHilos) {
  CarpetaTemporal t;
  DescriptorHeredable heredable;
  std::vector<std::thread> hilos;
  std::vector<std::string> fallos(4);
  for (int h = 0; h < 4; ++h) {
    hilos.emplace_back([h, &fallos] {
      for (int i = 0; i < 6; ++i) {
        std::string id = std::to_string(h) + "-" + std::to_string(i);
        ResultadoProceso r = ejecuta(kHijo.string(), {"-", "0", id}, {}, 20.0);
        auto informe = lee_informe(r.salida);
        if (r.codigo != 0 || uno(informe, "arg") != id || uno(informe, "fds") != "0,1,2" ||
            uno(informe, "entrada") != "nulo") {
          fallos[static_cast<std::size_t>(h)] = id + ": " + r.salida + r.error;
          return;
        }
      }
    });
  }
  std::vector<fs::path> informes;
  for (int i = 0; i < 3; ++i) {
    informes.push_back(t / ("informe-" + std::to_string(i)));
    lanza_separado(kHijo, {informes.back().string(), "0"}, t.ruta());
  }
  for (auto& h : hilos) h.join();
  for (const auto& f : fallos) EXPECT_EQ(f, "");
  for (const auto& informe : informes) {
    ASSERT_TRUE(prueba::espera_hasta([&] { return fs::exists(informe); })) << informe;
    EXPECT_EQ(uno(lee_informe(prueba::lee(informe)), "fds"), "0,1,2");
  }
}

TEST(ServiciosPosix, LanzaSeparadoEnOtraSesionSinHeredarNada) {
  CarpetaTemporal t;
  const fs::path informe = t / "informe";
  {
    DescriptorHeredable heredable;
    EntradaDeTuberia entrada;
    lanza_separado(kHijo, {informe.string(), "200"}, t.ruta());
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child of ours is left to reap";
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(prueba::espera_hasta([&] { return fs::exists(informe); }));
  auto r = lee_informe(prueba::lee(informe));
  EXPECT_NE(uno(r, "sid"), std::to_string(getsid(0))) << "not detached from our session";
  EXPECT_EQ(uno(r, "entrada"), "nulo");
  EXPECT_EQ(uno(r, "fds"), "0,1,2");
}

TEST(ServiciosPosix, LanzaSeparadoSinPermisoDeEjecucion) {
  CarpetaTemporal t;
  prueba::escribe(t / "sin-permiso", "#!/bin/sh\n");
  fs::permissions(t / "sin-permiso", fs::perms::owner_read | fs::perms::owner_write);
  try {
    lanza_separado(t / "sin-permiso", {}, t.ruta());
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("sin-permiso"), std::string::npos) << e.what();
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A game that ended but whose parent has not reaped it yet is not running: a
// leftover of that kind must not stop an install.
TEST(ServiciosPosix, UnProcesoDifuntoNoCuentaComoEnMarcha) {
  const std::string nombre = "dif" + std::to_string(::getpid() % 100000) + ".exe";
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    ::close(tubo[1]);
    ::prctl(PR_SET_NAME, nombre.c_str());
    char c;
    (void)::read(tubo[0], &c, 1);
    ::_exit(0);
  }
  ::close(tubo[0]);
  EXPECT_TRUE(prueba::espera_hasta([&] { return proceso_en_marcha(nombre); }));
  ::close(tubo[1]);
  siginfo_t info{};
  // Waits for the end without reaping it, so it stays a zombie while we look.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(hijo), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(proceso_en_marcha(nombre));
  ::waitpid(hijo, nullptr, 0);
}

}  // namespace
}  // namespace tvh
