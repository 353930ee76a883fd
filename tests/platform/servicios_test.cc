// Operating-system services against real parts: loopback sockets, the temporary
// folder's volume, real child processes (sh and tvh-hijo-prueba).
#include "platform/servicios.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/error.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;
using Cronometro = std::chrono::steady_clock;

const fs::path kHijo = TVH_HIJO_PRUEBA;

double segundos_desde(Cronometro::time_point t) { return std::chrono::duration<double>(Cronometro::now() - t).count(); }

bool contiene(const std::string& texto, const std::string& parte) { return texto.find(parte) != std::string::npos; }

int puerto_de(std::intptr_t s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  EXPECT_EQ(getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &n), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  return ntohs(a.sin_port);
}

// A port that was free a moment ago and has no listener now.
int puerto_cerrado() {
  std::intptr_t s = escucha_local(0);
  int p = puerto_de(s);
  cierra_socket(s);
  return p;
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

// The lines "clave<TAB>valor" of tvh-hijo-prueba's report.
std::multimap<std::string, std::string> lee_informe(const std::string& texto) {
  std::multimap<std::string, std::string> r;
  std::istringstream in(texto);
  for (std::string linea; std::getline(in, linea);) {
    auto tab = linea.find('\t');
    r.emplace(linea.substr(0, tab), tab == std::string::npos ? "" : linea.substr(tab + 1));
  }
  return r;
}

std::string uno(const std::multimap<std::string, std::string>& informe, const std::string& clave) {
  auto it = informe.find(clave);
  return it == informe.end() ? "<falta " + clave + ">" : it->second;
}

std::vector<std::string> todos(const std::multimap<std::string, std::string>& informe, const std::string& clave) {
  std::vector<std::string> v;
  for (auto [a, b] = informe.equal_range(clave); a != b; ++a) v.push_back(a->second);
  return v;
}

// Gone, or a zombie nobody reaps yet: either way no longer running.
bool terminado(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linea;
  if (!std::getline(f, linea)) return true;
  auto cierre = linea.rfind(')');
  return cierre != std::string::npos && cierre + 2 < linea.size() && linea[cierre + 2] == 'Z';
}

// --- Sockets ---

TEST(Servicios, CerrojoDeInstanciaUnica) {
  std::intptr_t primero = escucha_local(0);  // the system picks a free port
  ASSERT_GE(primero, 0);
  EXPECT_TRUE(fcntl(static_cast<int>(primero), F_GETFD) & FD_CLOEXEC);
  int puerto = puerto_de(primero);
  EXPECT_EQ(escucha_local(puerto), -1) << "a second instance must not get the lock";
  EXPECT_TRUE(conecta_tcp("127.0.0.1", puerto, 1.0));
  cierra_socket(primero);
  std::intptr_t tras_cerrar = escucha_local(puerto);
  EXPECT_GE(tras_cerrar, 0) << "the lock is free again once the first instance closed it";
  cierra_socket(tras_cerrar);
  EXPECT_EQ(escucha_local(70000), -1);
}

TEST(Servicios, SondaTcp) {
  std::intptr_t escucha = escucha_local(0);
  ASSERT_GE(escucha, 0);
  const int abierto = puerto_de(escucha);
  const int cerrado = puerto_cerrado();
  // A label longer than 63 octets cannot be put in a query, so the resolver refuses
  // the name without any traffic.
  const std::string irresoluble = std::string(64, 'x') + ".invalid";
  struct Caso {
    std::string host;
    int puerto;
    bool esperado;
  };
  const Caso casos[] = {
      {"127.0.0.1", abierto, true},  {"localhost", abierto, true}, {"127.0.0.1", cerrado, false},
      {irresoluble, abierto, false}, {"127.0.0.1", -1, false},     {"127.0.0.1", 70000, false},
  };
  for (const Caso& c : casos) {
    auto t0 = Cronometro::now();
    EXPECT_EQ(conecta_tcp(c.host, c.puerto, 5.0), c.esperado) << c.host << ":" << c.puerto;
    EXPECT_LT(segundos_desde(t0), 1.0) << c.host << ":" << c.puerto << " must answer without waiting";
  }
  cierra_socket(escucha);
}

// A listener whose accept queue is full drops new handshakes: the loopback way to
// get a connection that never opens.
TEST(Servicios, SondaTcpRespetaElTiempo) {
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

// --- Disk ---

TEST(Servicios, EspacioLibreDelVolumenOSuCarpetaExistenteMasCercana) {
  CarpetaTemporal t;
  prueba::escribe(t / "fichero", "x");
  struct statvfs v {};
  ASSERT_EQ(statvfs(t.ruta().c_str(), &v), 0);
  // The total free, not the caller's quota (they differ where blocks are reserved).
  const double libre = static_cast<double>(v.f_bfree) * static_cast<double>(v.f_frsize);
  ASSERT_GT(libre, 0);
  // Other tests write meanwhile: equal within a margin.
  const double margen = std::max(256.0 * 1024 * 1024, libre * 0.02);
  const fs::path casos[] = {t.ruta(), t / "juego", t / "juego" / "datos" / "mapas", t / "fichero" / "debajo"};
  for (const fs::path& p : casos) {
    auto r = espacio_libre(p);
    ASSERT_TRUE(r.has_value()) << p;
    EXPECT_NEAR(static_cast<double>(*r), libre, margen) << p;
  }
  EXPECT_TRUE(espacio_libre("carpeta-relativa-que-no-existe/sub").has_value());
  EXPECT_FALSE(fs::exists(t / "juego")) << "asking must not create the folder";
}

// --- Processes ---

TEST(Servicios, EjecutaCapturaCodigoSalidaYError) {
  EntradaDeTuberia entrada;
  setenv("TVH_PRUEBA_HEREDADA", "heredada", 1);
  setenv("TVH_PRUEBA_PREVIA", "vieja", 1);
  struct Caso {
    std::string guion;
    std::map<std::string, std::string> entorno;
    int codigo;
    std::string salida;
    std::string error;
  };
  const Caso casos[] = {
      {"exit 3", {}, 3, "", ""},
      {"printf hola; printf fallo >&2", {}, 0, "hola", "fallo"},
      {"kill -9 $$", {}, 128 + SIGKILL, "", ""},
      {"printf %s \"$TVH_PRUEBA_HEREDADA\"", {}, 0, "heredada", ""},
      {"printf %s \"$TVH_PRUEBA_EXTRA\"", {{"TVH_PRUEBA_EXTRA", "valor con espacios"}}, 0, "valor con espacios", ""},
      // An override replaces the inherited entry instead of adding a second one.
      {"printf '%s|' \"$TVH_PRUEBA_PREVIA\"; env | grep -c '^TVH_PRUEBA_PREVIA='",
       {{"TVH_PRUEBA_PREVIA", "nueva"}},
       0,
       "nueva|1\n",
       ""},
      {"readlink /proc/self/fd/0", {}, 0, "/dev/null\n", ""},
      // More than a pipe holds on each stream, the one read second first: reading
      // one stream to its end before the other would deadlock.
      {"head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' s; exit 1",
       {},
       1,
       std::string(200000, 's'),
       std::string(300000, 'e')},
  };
  for (const Caso& c : casos) {
    ResultadoProceso r = ejecuta("sh", {"-c", c.guion}, c.entorno, 10.0);
    EXPECT_EQ(r.codigo, c.codigo) << c.guion;
    EXPECT_EQ(r.salida, c.salida) << c.guion;
    EXPECT_EQ(r.error, c.error) << c.guion;
  }
  unsetenv("TVH_PRUEBA_HEREDADA");
  unsetenv("TVH_PRUEBA_PREVIA");
}

TEST(Servicios, EjecutaAgotadoTerminaElArbolYLanza) {
  CarpetaTemporal t;
  const std::string fichero_pid = (t / "pid").string();
  auto t0 = Cronometro::now();
  try {
    ejecuta("sh", {"-c", "sleep 30 & echo $! > '" + fichero_pid + "'; wait"}, {}, 0.3);
    FAIL() << "no time-out";
  } catch (const Error& e) {
    EXPECT_TRUE(contiene(e.what(), "tiempo agotado")) << e.what();
    EXPECT_TRUE(contiene(e.what(), "'sh'")) << e.what();
  }
  EXPECT_LT(segundos_desde(t0), 0.8);
  EXPECT_GE(segundos_desde(t0), 0.29);
  // The grandchild went with it.
  pid_t nieto = std::stoi(prueba::lee(fichero_pid));
  EXPECT_TRUE(prueba::espera_hasta([&] { return terminado(nieto); }, std::chrono::seconds(2)));
}

TEST(Servicios, EjecutaVuelveCuandoElHijoTerminaAunqueUnNietoTengaLaSalida) {
  auto t0 = Cronometro::now();
  ResultadoProceso r = ejecuta("sh", {"-c", "sleep 5 & echo $!; echo hecho"}, {}, 10.0);
  EXPECT_LT(segundos_desde(t0), 1.0);
  EXPECT_EQ(r.codigo, 0);
  std::istringstream in(r.salida);
  pid_t nieto = 0;
  std::string hecho;
  in >> nieto >> hecho;
  EXPECT_EQ(hecho, "hecho");
  if (nieto > 0) kill(nieto, SIGKILL);
}

TEST(Servicios, EjecutaProgramaQueNoExiste) {
  for (const std::string programa : {"tvh-programa-que-no-existe", "/no/existe/tvh-programa"}) {
    try {
      ejecuta(programa, {}, {}, 5.0);
      FAIL() << programa;
    } catch (const Error& e) {
      EXPECT_TRUE(contiene(e.what(), "'" + programa + "'")) << e.what();
      EXPECT_FALSE(contiene(e.what(), "\n")) << e.what();
    }
  }
}

// Spawns from several threads at once, and a detached start forked meanwhile: no
// child may see another's pipes or a descriptor that lacks close-on-exec.
TEST(Servicios, ProcesosDesdeVariosHilos) {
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
            uno(informe, "entrada") != "/dev/null") {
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

TEST(Servicios, LanzaSeparadoEnSuCarpetaSinEsperar) {
  CarpetaTemporal t;
  const fs::path carpeta = t / "juego con espacios";
  fs::create_directories(carpeta);
  const std::vector<std::string> argumentos = {
      "con espacios", "comillas \"dobles\" y 'simples'", "", "barra\\invertida", "-", "$HOME",
  };
  // A relative program is taken from our folder, not from the child's.
  const fs::path programas[] = {kHijo, fs::relative(kHijo)};
  for (const fs::path& programa : programas) {
    const fs::path informe = t / ("informe-" + std::to_string(&programa - programas));
    std::vector<std::string> args = {informe.string(), "200"};
    args.insert(args.end(), argumentos.begin(), argumentos.end());
    {
      DescriptorHeredable heredable;
      EntradaDeTuberia entrada;
      lanza_separado(programa, args, carpeta);
    }
    EXPECT_FALSE(fs::exists(informe)) << "returned only after the child had finished";
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child of ours is left to reap";
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(prueba::espera_hasta([&] { return fs::exists(informe); })) << programa;
    auto r = lee_informe(prueba::lee(informe));
    EXPECT_EQ(uno(r, "cwd"), fs::canonical(carpeta).string());
    EXPECT_EQ(todos(r, "arg"), argumentos);
    EXPECT_NE(uno(r, "sid"), std::to_string(getsid(0))) << "not detached from our session";
    EXPECT_EQ(uno(r, "entrada"), "/dev/null");
    EXPECT_EQ(uno(r, "fds"), "0,1,2");
  }
}

TEST(Servicios, LanzaSeparadoQueNoPuedeEmpezarLanza) {
  CarpetaTemporal t;
  prueba::escribe(t / "sin-permiso", "#!/bin/sh\n");
  fs::permissions(t / "sin-permiso", fs::perms::owner_read | fs::perms::owner_write);
  struct Caso {
    fs::path programa;
    fs::path carpeta;
    std::string en_el_texto;
  };
  const Caso casos[] = {
      {t / "no-existe", t.ruta(), "no-existe"},
      {t / "sin-permiso", t.ruta(), "sin-permiso"},
      {kHijo, t / "carpeta-ausente", "carpeta-ausente"},
  };
  for (const Caso& c : casos) {
    try {
      lanza_separado(c.programa, {}, c.carpeta);
      ADD_FAILURE() << c.programa << " in " << c.carpeta;
    } catch (const Error& e) {
      EXPECT_TRUE(contiene(e.what(), c.en_el_texto)) << e.what();
    }
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Servicios, TerminaYaSinManejadoresDeSalida) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  declara_dpi();  // nothing to declare here; must simply return
  EXPECT_EXIT(
      {
        std::atexit(+[] { std::fputs("manejador de salida", stderr); });
        termina_ya(7);
      },
      testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace tvh
