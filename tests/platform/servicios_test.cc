// Operating-system services against real parts, the same on every platform:
// loopback sockets, the temporary folder's volume, real child processes
// (tvh-hijo-prueba).
#include "platform/servicios.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/consola.h"
#include "platform/error.h"
#include "tests/soporte/informe_hijo.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;
using prueba::lee_informe;
using prueba::todos;
using prueba::uno;
using Cronometro = std::chrono::steady_clock;

const fs::path kHijo = TVH_HIJO_PRUEBA;

double segundos_desde(Cronometro::time_point t) { return std::chrono::duration<double>(Cronometro::now() - t).count(); }

fs::path ruta_de_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

bool contiene(const std::string& texto, const std::string& parte) { return texto.find(parte) != std::string::npos; }

// A listener on a port that was free, found by trying.
std::pair<std::intptr_t, int> escucha_en_puerto_libre() {
  std::mt19937 g(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    int puerto = 20000 + static_cast<int>(g() % 40000);
    std::intptr_t s = escucha_local(puerto);
    if (s >= 0) return {s, puerto};
  }
  ADD_FAILURE() << "no free port";
  return {-1, 0};
}

// The name this process's environment gives the search path ("Path" on Windows).
std::string nombre_path() {
  for (const auto& [k, v] : entorno_propio()) {
    std::string m = k;
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m == "PATH") return k;
  }
  return "PATH";
}

// --- Sockets ---

TEST(Servicios, CerrojoDeInstanciaUnica) {
  auto [primero, puerto] = escucha_en_puerto_libre();
  ASSERT_GE(primero, 0);
  EXPECT_EQ(escucha_local(puerto), -1) << "a second instance must not get the lock";
  EXPECT_TRUE(conecta_tcp("127.0.0.1", puerto, 1.0));
  cierra_socket(primero);
  std::intptr_t tras_cerrar = escucha_local(puerto);
  EXPECT_GE(tras_cerrar, 0) << "the lock is free again once the first instance closed it";
  cierra_socket(tras_cerrar);
  EXPECT_EQ(escucha_local(70000), -1);
  EXPECT_EQ(escucha_local(-1), -1);
}

TEST(Servicios, SondaTcp) {
  auto [escucha, abierto] = escucha_en_puerto_libre();
  ASSERT_GE(escucha, 0);
  auto [otra, cerrado] = escucha_en_puerto_libre();
  cierra_socket(otra);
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

// TEST-NET-1 is never routed to anyone: the attempt either hangs until the
// time-out or fails at once where there is no route at all.
TEST(Servicios, SondaTcpNoPasaDelTiempo) {
  auto t0 = Cronometro::now();
  EXPECT_FALSE(conecta_tcp("192.0.2.1", 9, 0.3));
  EXPECT_LT(segundos_desde(t0), 0.8);
}

// --- Disk ---

TEST(Servicios, EspacioLibreDelVolumenOSuCarpetaExistenteMasCercana) {
  CarpetaTemporal t;
  prueba::escribe(t / "fichero", "x");
  // What the caller may still write: not the blocks kept for the superuser, nor
  // beyond a quota (df's "available").
  const double libre = static_cast<double>(fs::space(t.ruta()).available);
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
  const std::string path = nombre_path();
  const char* heredado = std::getenv(path.c_str());
  ASSERT_NE(heredado, nullptr);
  struct Caso {
    std::vector<std::string> args;
    std::map<std::string, std::string> entorno;
    int codigo;
    std::string error;
    std::string variable;  // its values in the child's environment, joined by '|'
    std::string valores;
  };
  const Caso casos[] = {
      {{"--codigo", "3", "-", "0"}, {}, 3, "", "", ""},
      {{"--error", "fallo", "-", "0"}, {}, 0, "fallo", "", ""},
      {{"-", "0"}, {}, 0, "", path, heredado},
      {{"-", "0"}, {{"TVH_PRUEBA_EXTRA", "valor con espacios"}}, 0, "", "TVH_PRUEBA_EXTRA", "valor con espacios"},
      // An override replaces the inherited entry instead of adding a second one.
      {{"-", "0"}, {{path, "nuevo"}}, 0, "", path, "nuevo"},
      // More than a pipe holds on each stream, the one read second first: reading
      // one stream to its end before the other would deadlock.
      {{"--mucho-error", "300000", "--mucho-salida", "200000", "--codigo", "1", "-", "0"},
       {},
       1,
       std::string(300000, 'e'),
       "",
       ""},
  };
  for (const Caso& c : casos) {
    const std::string que = c.args.front() + " " + c.variable;
    ResultadoProceso r = ejecuta(kHijo.string(), c.args, c.entorno, 20.0);
    EXPECT_EQ(r.codigo, c.codigo) << que;
    EXPECT_EQ(r.error, c.error) << que;
    std::string salida = r.salida;
    if (c.args.front() == "--mucho-error") {
      ASSERT_EQ(salida.substr(0, 200000), std::string(200000, 's')) << que;
      salida.erase(0, 200000);
    }
    auto informe = lee_informe(salida);
    EXPECT_EQ(uno(informe, "entrada"), "nulo") << que << ": standard input comes from the null device";
    if (!c.variable.empty()) {
      std::string valores;
      for (const std::string& v : prueba::variables(informe, c.variable, true)) valores += (valores.empty() ? "" : "|") + v;
      EXPECT_EQ(valores, c.valores) << que;
    }
  }
}

TEST(Servicios, EjecutaAgotadoTerminaElArbolYLanza) {
  CarpetaTemporal t;
  const fs::path fichero_pid = t / "pid";
  auto t0 = Cronometro::now();
  // Long enough for a loaded machine to start both processes.
  try {
    ejecuta(kHijo.string(), {"--nieto", "30000", "--apunta", fichero_pid.string(), "-", "30000"}, {}, 1.0);
    FAIL() << "no time-out";
  } catch (const Error& e) {
    EXPECT_TRUE(contiene(e.what(), "tiempo agotado ejecutando '" + kHijo.string() + "' (1 s); se detuvo"))
        << e.what();
  }
  EXPECT_LT(segundos_desde(t0), 1.5);
  EXPECT_GE(segundos_desde(t0), 0.99);
  const std::string nieto = prueba::lee(fichero_pid);
  ASSERT_NE(nieto, "?");
  EXPECT_TRUE(prueba::espera_hasta([&] { return ejecuta(kHijo.string(), {"--vivo", nieto}, {}, 5.0).codigo == 1; },
                                   std::chrono::seconds(2)))
      << "the grandchild went with it";
}

TEST(Servicios, EjecutaVuelveCuandoElHijoTerminaAunqueUnNietoTengaLaSalida) {
  auto t0 = Cronometro::now();
  ResultadoProceso r = ejecuta(kHijo.string(), {"--nieto", "5000", "-", "0", "hecho"}, {}, 10.0);
  EXPECT_LT(segundos_desde(t0), 1.0);
  EXPECT_EQ(r.codigo, 0);
  auto informe = lee_informe(r.salida);
  EXPECT_EQ(todos(informe, "arg"), std::vector<std::string>{"hecho"});
  const std::string nieto = uno(informe, "nieto");
  ASSERT_NE(nieto, "?");
  ejecuta(kHijo.string(), {"--mata", nieto}, {}, 5.0);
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

// What each argument looks like to a shell or a command processor must not matter:
// it arrives as it was given.
const std::vector<std::string> kArgumentosDificiles = {
    "con espacios",
    "comillas \"dobles\" y 'simples'",
    "",
    "barra\\invertida",
    "C:\\carpeta con espacios\\",
    "\\\\\"",
    "-",
    "$HOME %PATH% ^&|<>",
    "\xC3\xB1" "and\xC3\xBA",
};

TEST(Servicios, LanzaSeparadoEnSuCarpetaSinEsperar) {
  CarpetaTemporal t;
  const fs::path carpeta = t / "juego con espacios";
  fs::create_directories(carpeta);
  // A relative program is taken from our folder, not from the child's.
  const fs::path programas[] = {kHijo, fs::relative(kHijo)};
  for (const fs::path& programa : programas) {
    const fs::path informe = t / ("informe-" + std::to_string(&programa - programas));
    std::vector<std::string> args = {informe.string(), "200"};
    args.insert(args.end(), kArgumentosDificiles.begin(), kArgumentosDificiles.end());
    lanza_separado(programa, args, carpeta);
    EXPECT_FALSE(fs::exists(informe)) << "returned only after the child had finished";
    // Read until it opens: seen under Wine, the report can exist a moment before it opens.
    std::string texto;
    ASSERT_TRUE(prueba::espera_hasta([&] {
      try {
        texto = prueba::lee(informe);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    })) << programa;
    auto r = lee_informe(texto);
    EXPECT_TRUE(fs::equivalent(ruta_de_utf8(uno(r, "cwd")), carpeta)) << uno(r, "cwd");
    EXPECT_EQ(todos(r, "arg"), kArgumentosDificiles);
  }
}

TEST(Servicios, LanzaSeparadoQueNoPuedeEmpezarLanza) {
  CarpetaTemporal t;
  struct Caso {
    fs::path programa;
    fs::path carpeta;
    std::string en_el_texto;
  };
  const Caso casos[] = {
      {t / "no-existe", t.ruta(), "no-existe"},
      {kHijo, t / "carpeta-ausente", "carpeta-ausente"},
  };
  for (const Caso& c : casos) {
    try {
      lanza_separado(c.programa, {}, c.carpeta);
      ADD_FAILURE() << c.programa << " in " << c.carpeta;
    } catch (const Error& e) {
      EXPECT_TRUE(contiene(e.what(), c.en_el_texto)) << e.what();
      EXPECT_FALSE(contiene(e.what(), "\n")) << e.what();
    }
  }
}

// The new build after a self-update: started like a detached program, watched to
// its end, and ended when it does not come up. It is the game's process check too.
TEST(Servicios, LanzaVigiladoDaSuCodigoYSePuedeTerminar) {
  CarpetaTemporal t;
  std::unique_ptr<Proceso> p = lanza_vigilado(kHijo, {"--codigo", "7", "-", "0"}, t.ruta());
  ASSERT_TRUE(prueba::espera_hasta([&] { return p->termino().has_value(); }));
  EXPECT_EQ(*p->termino(), 7);

  // A name of its own: other tests start the same child meanwhile.
  const std::string nombre = "vig" + std::to_string(std::random_device{}() % 100000) + ".exe";
  fs::copy_file(kHijo, t / nombre);
  fs::permissions(t / nombre, fs::perms::owner_all, fs::perm_options::add);
  std::unique_ptr<Proceso> largo = lanza_vigilado(t / nombre, {"-", "20000"}, t.ruta());
  EXPECT_FALSE(largo->termino().has_value());
  EXPECT_TRUE(prueba::espera_hasta([&] { return proceso_en_marcha(nombre); })) << nombre;
  const auto antes = Cronometro::now();
  largo->mata();
  EXPECT_TRUE(largo->termino().has_value());
  EXPECT_LT(segundos_desde(antes), 5.0);
  EXPECT_TRUE(prueba::espera_hasta([&] { return !proceso_en_marcha(nombre); }));

  EXPECT_THROW(lanza_vigilado(t / "no-existe", {}, t.ruta()), Error);
}

TEST(Servicios, ConservarDespiertoYSoltar) {
  // Only Windows keeps the computer awake; the call must succeed either way, and
  // be undone by the same thread.
  EXPECT_TRUE(mantiene_despierto(true));
  EXPECT_TRUE(mantiene_despierto(false));
}

TEST(Servicios, TerminaYaSinManejadoresDeSalida) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  declara_dpi();  // failures are ignored; must simply return
  EXPECT_EXIT(
      {
        std::atexit(+[] { std::fputs("manejador de salida", stderr); });
        termina_ya(7);
      },
      testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace tvh
