// Unattended runs of the real launcher executable under a virtual display,
// against the loopback store, judged by their exit status and the files they leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "comun/ajustes.h"
#include "platform/consola.h"
#include "platform/ficheros.h"
#include "platform/json.h"
#include "platform/md5.h"
#include "platform/servicios.h"
#include "tests/app/cierra_ventana.h"
#include "tests/soporte/claves_prueba.h"
#include "tests/soporte/cliente_crudo.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

extern char** environ;

namespace tvh::prueba {
namespace {

class Ejecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "sin pantalla (CTest lo ejecuta dentro de Xvfb)";
    // Each run gets its own copy, so its settings and log stay in its own folder.
    fs::create_directories(t / "bin");
    fs::copy_file(TVH_LANZADOR, t / "bin" / "TORVENHOLD-Launcher");
    fs::copy(fs::path(TVH_FUENTES) / "assets", t / "bin" / "assets");
    escribe(t / "srv/files/_retail_/Wow.exe", "MZ juego");
    escribe(t / "srv/files/_retail_/Burralis Game Launcher.exe", "MZ conector");
    escribe(t / "srv/files/_retail_/Data/data.000", bytes_azar(10 * 65536 + 77, 1));
    escribe(t / "srv/files/_retail_/Interface/Mi Carpeta/\xC3\xB1.lua", "print('hola')");
    escribe(t / "srv/files/_retail_/WTF/Config.wtf", "SET gxWindow \"1\"\n");
    publica("--version 12.1.0 --mutable '_retail_/WTF/*'");
  }

  // Publishes the store's client with 64 KiB chunks (and these extra options).
  void publica(const std::string& opciones) {
    ASSERT_EQ(std::system((std::string(TVH_PUBLICA) + " --carpeta '" + (t / "srv/files").string() + "' --salida '" +
                           (t / "srv/manifest.json").string() + "' --trozo 65536 --base-url files/ " + opciones +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
  }

  struct Resultado {
    int codigo = -1;
    double segundos = 0;
  };

  pid_t lanza(const fs::path& carpeta_bin, std::vector<std::string> args) {
    args.insert(args.begin(), (carpeta_bin / "TORVENHOLD-Launcher").string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t acc;
    posix_spawn_file_actions_init(&acc);
    std::string salida = (carpeta_bin / "salida.txt").string();
    posix_spawn_file_actions_addopen(&acc, 2, salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &acc, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acc);
    return pid;
  }

  Resultado espera(pid_t pid, std::chrono::seconds plazo = std::chrono::seconds(60)) {
    auto inicio = std::chrono::steady_clock::now();
    Resultado r;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - inicio > plazo) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.codigo = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    return r;
  }

  Resultado ejecuta(std::vector<std::string> args) { return espera(lanza(t / "bin", std::move(args))); }

  std::string registro() {
    try {
      return lee(t / "bin" / "launcher.log");
    } catch (...) {
      return {};
    }
  }

  // Waits for what a running launcher is to reach, however slow the machine, and
  // gives up as soon as it has ended (without collecting it); the bound only keeps
  // a launcher that hangs from stopping the suite.
  static bool mientras_vive(pid_t pid, const std::function<bool()>& condicion) {
    return espera_hasta(
               [&] {
                 if (condicion()) return true;
                 siginfo_t info{};
                 return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == pid;
               },
               std::chrono::seconds(120)) &&
           condicion();
  }

  static std::string salida(const fs::path& carpeta_bin) {
    try {
      return lee(carpeta_bin / "salida.txt");
    } catch (...) {
      return {};
    }
  }

  CarpetaTemporal t;
};

TEST_F(Ejecutable, InstalacionNuevaYReparacionDeUnTrozo) {
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  Resultado r = ejecuta({"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest", servidor.url("manifest.json")});
  ASSERT_EQ(r.codigo, 0) << registro();
  for (const char* rel : {"_retail_/Wow.exe", "_retail_/Data/data.000", "_retail_/Interface/Mi Carpeta/\xC3\xB1.lua",
                          "_retail_/WTF/Config.wtf"}) {
    EXPECT_EQ(lee(juego / rel), lee(t / "srv/files" / rel)) << rel;
  }
  EXPECT_EQ(lee(juego / ".tvh/version.txt"), "12.1.0");

  std::string datos = lee(juego / "_retail_/Data/data.000");
  datos[3 * 65536 + 5] ^= 0x40;
  escribe(juego / "_retail_/Data/data.000", datos);
  servidor.olvida_peticiones();
  r = ejecuta({"--auto", "--reparar", "--sin-autoupdate", "--dir", juego.string(), "--manifest",
               servidor.url("manifest.json")});
  ASSERT_EQ(r.codigo, 0) << registro();
  auto pet = servidor.peticiones_de("files/_retail_/Data/data.000");
  ASSERT_EQ(pet.size(), 1u);
  EXPECT_EQ(pet[0].range, "bytes=196608-262143");
  EXPECT_EQ(lee(juego / "_retail_/Data/data.000"), lee(t / "srv/files/_retail_/Data/data.000"));
  EXPECT_NE(registro().find("comprobado (completo=True): faltan 1"), std::string::npos);
}

TEST_F(Ejecutable, SinManifestTresYConOtroInstaladorEnLaCarpetaDos) {
  ServidorPrueba servidor(t / "srv");
  Resultado r = ejecuta({"--auto", "--dir", (t / "juego").string(), "--manifest", servidor.url("no-existe.json")});
  EXPECT_EQ(r.codigo, 3) << registro();
  EXPECT_NE(registro().find("manifest: HTTP 404"), std::string::npos) << registro();

  // A file where a folder must go is what an older version or the player left
  // there: it is put aside, and the install goes on.
  escribe(t / "juego/_retail_/Interface", "estorbo");
  r = ejecuta({"--auto", "--dir", (t / "juego").string(), "--manifest", servidor.url("manifest.json")});
  EXPECT_EQ(r.codigo, 0) << registro();
  EXPECT_NE(registro().find("se aparta '_retail_/Interface' a .tvh/apartado/"), std::string::npos)
      << registro();

  // Another installer holds the folder: this run touches nothing and ends with 2.
  fs::remove(t / "juego/_retail_/Wow.exe");
  {
    std::unique_ptr<Cerrojo> otro = Cerrojo::intenta(t / "juego/.tvh/cerrojo");
    ASSERT_NE(otro, nullptr);
    r = ejecuta({"--auto", "--dir", (t / "juego").string(), "--manifest", servidor.url("manifest.json")});
  }
  EXPECT_EQ(r.codigo, 2) << registro();
  EXPECT_NE(registro().find("ERROR: otro programa está instalando en esta carpeta"), std::string::npos) << registro();
  EXPECT_FALSE(fs::exists(t / "juego/_retail_/Wow.exe"));
}

TEST_F(Ejecutable, JsonHondoNiDerribaNiSeReescribe) {
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::string hondo = std::string(100000, '[') + std::string(100000, ']');
  const std::string manifest = lee(t / "srv/manifest.json");
  escribe(t / "srv/hondo.json", "{\"x\":" + hondo + "," + manifest.substr(1));
  Resultado r = ejecuta({"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest", servidor.url("hondo.json")});
  EXPECT_EQ(r.codigo, 3) << registro();
  EXPECT_NE(registro().find("anidado a más de 64 niveles"), std::string::npos) << registro();

  r = ejecuta({"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest", servidor.url("manifest.json")});
  ASSERT_EQ(r.codigo, 0) << registro();
  // A record of a shape this build does not know, nested past any sane shape.
  std::string cache = lee(juego / ".tvh/hashes.json");
  escribe(juego / ".tvh/hashes.json", "{\"raro\":" + hondo + "," + cache.substr(1));
  for (const char* modo : {"--auto", "--reparar"}) {
    r = ejecuta({"--auto", modo, "--sin-autoupdate", "--dir", juego.string(), "--manifest",
                 servidor.url("manifest.json")});
    ASSERT_EQ(r.codigo, 0) << registro();
  }
  EXPECT_EQ(lee(juego / "_retail_/Data/data.000"), lee(t / "srv/files/_retail_/Data/data.000"));
  EXPECT_EQ(lee(juego / ".tvh/hashes.json").find("raro"), std::string::npos) << "dropped, not written back";
}

// A crash right after a new `.part` appeared beside the side file of an earlier
// one: the next run must not take the old indices for the new zeros.
TEST_F(Ejecutable, EstadoHuerfanoNoCertificaCeros) {
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::string rel = "_retail_/Data/data.000";
  Json e;
  const Json manifest = Json::parse(lee(t / "srv/manifest.json"));
  for (const Json& f : manifest["files"]) {
    if (f["path"] == rel) e = f;
  }
  escribe(juego / (rel + ".part.json"),
          Json{{"tam", e["size"]}, {"trozo", 65536}, {"md5", e["md5"]}, {"buenos", {0, 1, 2}}}.dump());
  servidor.estanca("files/" + rel, 1000, 60000);
  pid_t pid = lanza(t / "bin", {"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest",
                                servidor.url("manifest.json")});
  ASSERT_TRUE(espera_hasta([&] { return fs::exists(juego / (rel + ".part")); }, std::chrono::seconds(30)));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  // The next run asks a server of its own: a request the killed run had sent may
  // still reach the first one after this point.
  ServidorPrueba siguiente(t / "srv");
  Resultado r = ejecuta({"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest",
                         siguiente.url("manifest.json")});
  ASSERT_EQ(r.codigo, 0) << registro();
  EXPECT_EQ(lee(juego / rel), lee(t / "srv/files" / rel));
  EXPECT_EQ(siguiente.peticiones_de("files/" + rel).size(), 11u) << "every chunk fetched";
}

// The player closes the window mid-download: the process ends at once with the
// lock's port free, and the next run fetches none of the chunks already proven.
TEST_F(Ejecutable, CerrarLaVentanaTerminaEnElActoSinPerderTrozos) {
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::string rel = "_retail_/Data/data.000";
  // Every 64 KiB chunk waits 400 ms for its last byte: a download of seconds.
  servidor.estanca("files/" + rel, 65535, 400);
  pid_t pid = lanza(t / "bin", {"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest",
                                servidor.url("manifest.json")});
  auto buenos = [&] {
    std::set<std::int64_t> b;
    try {
      const Json estado = Json::parse(lee(juego / (rel + ".part.json")));
      for (const Json& i : estado.at("buenos")) b.insert(i.get<std::int64_t>());
    } catch (const std::exception&) {
      // Not written yet, or being replaced.
    }
    return b;
  };
  ASSERT_TRUE(espera_hasta([&] { return buenos().size() >= 3; }, std::chrono::seconds(30))) << registro();
  ASSERT_TRUE(cierra_ventana("TORVENHOLD Launcher"));
  Resultado r = espera(pid, std::chrono::seconds(10));
  // The unattended run did not finish: its caller is told so.
  EXPECT_EQ(r.codigo, 2) << registro();
  EXPECT_LT(r.segundos, 2.0) << "closing took " << r.segundos << " s";
  std::printf("cierre: el proceso terminó %.3f s después de cerrar la ventana\n", r.segundos);
  std::intptr_t s = escucha_local(PUERTO_CANDADO);
  EXPECT_GE(s, 0) << "the lock's port is free";
  cierra_socket(s);
  const std::set<std::int64_t> probados = buenos();
  ASSERT_GE(probados.size(), 3u);
  ASSERT_LT(probados.size(), 11u) << "the download was cut before its end";

  // The next run asks a server of its own: a request the closed run had sent may
  // still reach the first one after this point.
  servidor.limpia_fallos();
  ServidorPrueba siguiente(t / "srv");
  r = ejecuta({"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest", siguiente.url("manifest.json")});
  ASSERT_EQ(r.codigo, 0) << registro();
  EXPECT_NE(registro().find("=== TORVENHOLD", registro().find("=== TORVENHOLD") + 1), std::string::npos)
      << "the next launcher opened";
  EXPECT_EQ(lee(juego / rel), lee(t / "srv/files" / rel));
  const auto pet = siguiente.peticiones_de("files/" + rel);
  EXPECT_EQ(pet.size(), 11u - probados.size());
  for (const PeticionVista& p : pet) {
    for (std::int64_t i : probados) {
      EXPECT_NE(p.range.rfind("bytes=" + std::to_string(i * 65536) + "-", 0), 0u) << "chunk " << i << " again";
    }
  }

  // Idle, with the player's window (no --auto): the same.
  auto listos = [&] {
    std::size_t n = 0;
    for (std::size_t i = registro().find("faltan 0"); i != std::string::npos; i = registro().find("faltan 0", i + 1)) ++n;
    return n;
  };
  const std::size_t antes = listos();
  pid = lanza(t / "bin", {"--sin-autoupdate", "--dir", juego.string(), "--manifest", servidor.url("manifest.json")});
  ASSERT_TRUE(espera_hasta([&] { return listos() > antes; }, std::chrono::seconds(30))) << registro();
  ASSERT_TRUE(cierra_ventana("TORVENHOLD Launcher"));
  r = espera(pid, std::chrono::seconds(10));
  EXPECT_EQ(r.codigo, 0);
  EXPECT_LT(r.segundos, 2.0) << "closing an idle window took " << r.segundos << " s";
  std::printf("cierre sin trabajo: %.3f s\n", r.segundos);
}

TEST_F(Ejecutable, UnSegundoArranqueTraeAlPrimeroAlFrenteYTermina) {
  // A closed connection left on the lock's port by an earlier run of these tests
  // (below) would let both launchers run: it lasts a minute.
  ASSERT_TRUE(espera_hasta(
      [] {
        std::intptr_t s = escucha_local(PUERTO_CANDADO);
        cierra_socket(s);
        return s >= 0;
      },
      std::chrono::seconds(75)));
  ServidorPrueba servidor(t / "srv");
  // The first launcher waits on a manifest held until it is ended: it is still
  // there, window and all, whenever the second one comes.
  servidor.retiene("manifest.json", -1);
  pid_t primero = lanza(t / "bin", {"--auto", "--dir", (t / "juego").string(), "--manifest", servidor.url("manifest.json")});
  const std::string titulo = "TORVENHOLD Launcher";
  ASSERT_TRUE(mientras_vive(primero, [&] { return ventana_a_la_vista(titulo) && servidor.retenidas() >= 1; }))
      << registro() << salida(t / "bin");
  // Out of sight, as a window manager leaves a minimised window.
  ASSERT_TRUE(oculta_ventana(titulo));
  ASSERT_TRUE(mientras_vive(primero, [&] { return !ventana_a_la_vista(titulo); }));
  fs::create_directories(t / "bin2");
  fs::copy_file(TVH_LANZADOR, t / "bin2" / "TORVENHOLD-Launcher");
  Resultado r = espera(lanza(t / "bin2", {}), std::chrono::seconds(20));
  EXPECT_EQ(r.codigo, 0);
  // Twelve tries would sleep 5.5 s between them, however fast the machine.
  EXPECT_LT(r.segundos, 5.5) << "no wait for the lock";
  std::printf("segundo arranque: terminó en %.3f s\n", r.segundos);
  std::string suyo;
  try {
    suyo = lee(t / "bin2" / "launcher.log");
  } catch (const std::exception&) {
  }
  EXPECT_NE(suyo.find("candado: ya hay un launcher abierto"), std::string::npos) << suyo;
  EXPECT_TRUE(mientras_vive(primero, [&] { return registro().find("otro arranque pide la ventana") != std::string::npos; }))
      << registro();
  EXPECT_TRUE(mientras_vive(primero, [&] { return ventana_a_la_vista(titulo); })) << "the first window is back";
  EXPECT_GE(servidor.retenidas(), 1) << "the first launcher was still waiting on its manifest";
  kill(primero, SIGKILL);
  waitpid(primero, nullptr, 0);

  // An older build on the port accepts and closes without a word: the newcomer
  // keeps to the old way (twelve tries, then leaves) and now says so.
  std::intptr_t viejo = -1;
  ASSERT_TRUE(espera_hasta([&] {
    viejo = escucha_local(PUERTO_CANDADO);
    return viejo >= 0;
  })) << "the killed launcher's port comes free";
  std::atomic<bool> parar{false};
  std::atomic<int> aceptadas{0};
  std::thread atiende([&] {
    while (!parar) aceptadas += acepta_y_cierra(viejo, 0.05) ? 1 : 0;
  });
  fs::remove(t / "bin2" / "launcher.log");
  r = espera(lanza(t / "bin2", {"--auto"}), std::chrono::seconds(60));
  parar = true;
  atiende.join();
  // What the newcomer left queued is there to take at once.
  while (acepta_y_cierra(viejo, 0.05)) ++aceptadas;
  cierra_socket(viejo);
  EXPECT_EQ(r.codigo, 0);
  EXPECT_EQ(aceptadas.load(), 12) << "one request a try";
  EXPECT_GT(r.segundos, 5.0) << "the tries half a second apart";
  try {
    suyo = lee(t / "bin2" / "launcher.log");
  } catch (const std::exception&) {
    suyo.clear();
  }
  EXPECT_NE(suyo.find("sin contestar como este launcher"), std::string::npos) << suyo;
}

// Last of the lock's cases: the closed connection stays on the port for a minute.
TEST_F(Ejecutable, UnaConexionCerradaEnElPuertoDelCandadoNoImpideArrancar) {
  ServidorPrueba servidor(t / "srv");
  try {
    // Any program's connection may get the lock's port as its local end; closed
    // first on this side, it lingers there in TIME_WAIT.
    ClienteCrudo c(servidor.puerto(), PUERTO_CANDADO);
    c.cierra_primero(std::chrono::seconds(2));
  } catch (const std::exception&) {
    // Still lingering from an earlier run: the same situation.
  }
  std::intptr_t s = escucha_local(PUERTO_CANDADO);
  if (s >= 0) cierra_socket(s);
  ASSERT_EQ(s, -1) << "the closed connection must hold the port";
  ASSERT_EQ(sondea_local(PUERTO_CANDADO, 2.0), Sondeo::rechaza) << "and nobody listens there";

  const fs::path juego = t / "juego";
  Resultado r = ejecuta({"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest",
                         servidor.url("manifest.json")});
  EXPECT_EQ(r.codigo, 0) << registro();
  EXPECT_LT(r.segundos, 30.0);
  EXPECT_TRUE(fs::exists(juego / "_retail_/Wow.exe"));
  EXPECT_NE(registro().find("candado: "), std::string::npos) << registro();
}

// The launcher built with the test key against a store signed by tvh-publica:
// it installs; a tampered, unsigned, foreign or replayed manifest ends the run with
// 3 and installs nothing.
TEST_F(Ejecutable, TiendaFirmadaConLaClaveDeLaCompilacion) {
  fs::copy_file(TVH_LANZADOR_FIRMADO, t / "bin" / "TORVENHOLD-Launcher", fs::copy_options::overwrite_existing);
  const std::string firma = " --clave-privada '" + ruta_clave("prueba", true).string() + "'";
  publica("--version 12.1.0" + firma);
  ServidorPrueba servidor(t / "srv");
  auto corre = [&](const fs::path& juego) {
    return ejecuta({"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest", servidor.url("manifest.json")});
  };
  Resultado r = corre(t / "juego");
  ASSERT_EQ(r.codigo, 0) << registro();
  EXPECT_EQ(lee(t / "juego/_retail_/Wow.exe"), "MZ juego");
  const Json m = Json::parse(lee(t / "srv/manifest.json"));
  EXPECT_EQ(Json::parse(lee(t / "bin/launcher_config.json"))["serie_manifest"], m["serie"]);
  fs::copy_file(t / "srv/manifest.json", t / "viejo.json");
  fs::copy_file(t / "srv/manifest.json.sig", t / "viejo.json.sig");

  struct Caso {
    const char* nombre;
    std::function<void()> estropea;
    const char* motivo;
  };
  const Caso casos[] = {
      {"un byte cambiado",
       [&] {
         std::string texto = lee(t / "srv/manifest.json");
         texto[texto.find("12.1.0") + 5] = '1';
         escribe(t / "srv/manifest.json", texto);
       },
       "firma del manifest no válida"},
      {"sin firma", [&] { fs::remove(t / "srv/manifest.json.sig"); }, "firma del manifest no válida"},
      {"otra clave", [&] { publica("--version 12.1.0 --clave-privada '" + ruta_clave("otra", true).string() + "'"); },
       "firma del manifest no válida"},
      // A newer signed publish is taken; the older one, replayed, is not.
      {"serie anterior repetida",
       [&] {
         publica("--version 12.1.1 --anterior '" + (t / "viejo.json").string() + "'" + firma);
         ASSERT_EQ(corre(t / "juego").codigo, 0) << registro();
         escribe(t / "srv/manifest.json", lee(t / "viejo.json"));
         escribe(t / "srv/manifest.json.sig", lee(t / "viejo.json.sig"));
       },
       "manifest más antiguo que el ya visto"},
  };
  for (const Caso& c : casos) {
    publica("--version 12.1.0" + firma);
    c.estropea();
    const fs::path juego = t / "otro" / c.nombre;
    r = corre(juego);
    EXPECT_EQ(r.codigo, 3) << c.nombre << "\n" << registro();
    EXPECT_NE(registro().find(std::string("manifest: ") + c.motivo), std::string::npos) << c.nombre << "\n" << registro();
    EXPECT_FALSE(fs::exists(juego / "_retail_")) << c.nombre;
  }

  // The default build takes the same store as it is, signature or not.
  fs::copy_file(TVH_LANZADOR, t / "bin" / "TORVENHOLD-Launcher", fs::copy_options::overwrite_existing);
  EXPECT_EQ(corre(t / "otro" / "sin claves").codigo, 0) << registro();
}

TEST_F(Ejecutable, JugarDesatendidoConElConectorDePrueba) {
  // A client whose connector and game are the test connector program.
  fs::path retail = t / "srv/files/_retail_";
  fs::copy_file(TVH_CONECTOR_PRUEBA, retail / "Wow.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(TVH_CONECTOR_PRUEBA, retail / "Burralis Game Launcher.exe", fs::copy_options::overwrite_existing);
  escribe(retail / "conector_prueba.txt", "lineas conectando\nwow 600000\nespera 300\n");
  publica("--mutable '_retail_/conector_prueba.txt'");
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::vector<std::string> base = {"--auto", "--sin-autoupdate", "--dir", juego.string(), "--manifest",
                                         servidor.url("manifest.json")};
  ASSERT_EQ(ejecuta(base).codigo, 0) << registro();
  std::vector<std::string> jugar = base;
  jugar.push_back("--jugar");

  // Nobody accepted the connector's terms yet: an unattended run cannot ask.
  Resultado r = ejecuta(jugar);
  EXPECT_EQ(r.codigo, 4) << registro();
  EXPECT_LT(r.segundos, 20.0);
  EXPECT_NE(registro().find("jugar: las condiciones de Burralis no están aceptadas"), std::string::npos) << registro();
  // The player accepted them in an earlier run.
  escribe(t / "bin" / "launcher_config.json", "{\"burralis_acepto\": true}");
  // Downloads carry no execute permission here, so the connector cannot start.
  r = ejecuta(jugar);
  EXPECT_EQ(r.codigo, 4) << registro();
  EXPECT_LT(r.segundos, 20.0);
  EXPECT_NE(registro().find("jugar: No se pudo abrir el juego: "), std::string::npos) << registro();
  // Windows needs no such permission.
  for (const char* exe : {"Wow.exe", "Burralis Game Launcher.exe"}) {
    fs::permissions(juego / "_retail_" / exe, fs::perms::owner_exec, fs::perm_options::add);
  }

  r = ejecuta(jugar);
  EXPECT_EQ(r.codigo, 0) << registro();
  EXPECT_NE(registro().find("Wow.exe en marcha"), std::string::npos);
  EXPECT_EQ(lee(t / "bin" / "conector.log"), "conectando\n");
  EXPECT_NE(lee(juego / "_retail_/WTF/Config.wtf").find("SET portal \"logon.torvenhold.example\""), std::string::npos);
  Json flags = Json::parse(lee(t / "bin" / "registro.json"));
  EXPECT_EQ(flags["Software\\Burralis\\Launcher"]["GameCdnAgreement"], "1");

  // The stand-in game stays up until ended here, so the watch sees it however
  // late it looks.
  termina_procesos_de(juego / "_retail_");
  // A pipe where the connector's log goes (opening it would wait for a reader):
  // the game starts all the same, without that log, said once on stderr.
  ASSERT_TRUE(espera_hasta([] { return !proceso_en_marcha("Wow.exe"); }));
  fs::remove(t / "bin" / "conector.log");
  ASSERT_EQ(::mkfifo((t / "bin" / "conector.log").c_str(), 0600), 0);
  r = ejecuta(jugar);
  EXPECT_EQ(r.codigo, 0) << registro();
  EXPECT_LT(r.segundos, 20.0);
  EXPECT_NE(lee(t / "bin" / "salida.txt").find("la salida del conector no se guarda"), std::string::npos)
      << lee(t / "bin" / "salida.txt");
  fs::remove(t / "bin" / "conector.log");

  // The game from that start, ended too, must be gone before the connector fails.
  termina_procesos_de(juego / "_retail_");
  ASSERT_TRUE(espera_hasta([] { return !proceso_en_marcha("Wow.exe"); }));
  escribe(juego / "_retail_/conector_prueba.txt", "lineas sin parche para esta version\ncodigo 1\n");
  r = ejecuta(jugar);
  EXPECT_EQ(r.codigo, 4) << registro();
  EXPECT_NE(registro().find("jugar: el conector se cerro (codigo 1) sin abrir el juego: sin parche para esta version"),
            std::string::npos)
      << registro();
  // No game of this test outlives it: the next one's downloads would wait for it.
  EXPECT_TRUE(espera_hasta([] { return !proceso_en_marcha("Wow.exe"); }));
}

// A pipe at the launcher's log: the run goes on without it, one line on stderr.
TEST_F(Ejecutable, UnaTuberiaEnElRegistroNoDetieneLaInstalacion) {
  ServidorPrueba servidor(t / "srv");
  ASSERT_EQ(::mkfifo((t / "bin" / "launcher.log").c_str(), 0600), 0);
  Resultado r = ejecuta({"--auto", "--sin-autoupdate", "--dir", (t / "juego").string(), "--manifest",
                         servidor.url("manifest.json")});
  ASSERT_EQ(r.codigo, 0) << lee(t / "bin" / "salida.txt");
  EXPECT_EQ(lee(t / "juego/_retail_/Data/data.000"), lee(t / "srv/files/_retail_/Data/data.000"));
  const std::string error = lee(t / "bin" / "salida.txt");
  EXPECT_NE(error.find("sin registro en"), std::string::npos) << error;
  EXPECT_EQ(error.find("sin registro en"), error.rfind("sin registro en")) << "said once\n" << error;
  EXPECT_EQ(tipo_de(t / "bin" / "launcher.log"), Tipo::otro) << "the pipe is left as it was";
}

// The window as the screen shows it, read back through the X server.
struct Captura {
  int ancho = 0, alto = 0;
  std::string rgb;
  std::string pixel(int x, int y) const {
    char buf[8];
    std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(ancho) + static_cast<std::size_t>(x)) * 3;
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned char>(rgb[i]),
                  static_cast<unsigned char>(rgb[i + 1]), static_cast<unsigned char>(rgb[i + 2]));
    return buf;
  }
};

Captura captura(const fs::path& ppm) {
  // 1920x1080 screen: the launcher places itself at +460+153.
  std::string orden = "import -window root -crop 1000x620+460+153 +repage -depth 8 'ppm:" + ppm.string() + "' 2>/dev/null";
  Captura c;
  if (std::system(orden.c_str()) != 0) return c;
  std::string d = lee(ppm);
  // Binary PPM: "P6\n<w> <h>\n255\n" then the pixels.
  std::size_t a = 0;
  std::vector<std::string> campos;
  while (campos.size() < 4) {
    while (a < d.size() && std::isspace(static_cast<unsigned char>(d[a]))) ++a;
    std::size_t b = a;
    while (b < d.size() && !std::isspace(static_cast<unsigned char>(d[b]))) ++b;
    campos.push_back(d.substr(a, b - a));
    a = b;
  }
  c.ancho = std::stoi(campos[1]);
  c.alto = std::stoi(campos[2]);
  c.rgb = d.substr(a + 1);
  return c;
}

TEST_F(Ejecutable, CapturaDeLaVentanaDuranteUnaDescarga) {
  if (std::system("command -v import >/dev/null 2>&1") != 0) GTEST_SKIP() << "sin ImageMagick";
  ServidorPrueba servidor(t / "srv");
  // Slow enough that the download is still running when the picture is taken.
  servidor.estanca("files/_retail_/Data/data.000", 1000, 8000);
  pid_t pid = lanza(t / "bin", {"--auto", "--sin-autoupdate", "--dir", (t / "juego").string(), "--manifest",
                                servidor.url("manifest.json")});
  ASSERT_TRUE(espera_hasta([&] { return registro().find(" descarga: ") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Captura c = captura(t / "ventana.ppm");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(c.ancho, 1000);
  ASSERT_EQ(c.alto, 620);
  // While busy the main button, CARPETA and REPARAR are drawn locked; PAUSAR is
  // shown and live.
  EXPECT_EQ(c.pixel(745, 533), "#2a2620");
  for (int x : {40, 180}) EXPECT_EQ(c.pixel(x, 567), "#2a2620") << x;
  EXPECT_EQ(c.pixel(36, 545), "#4a4334");
  EXPECT_EQ(c.pixel(320, 567), "#1a150f");
  EXPECT_EQ(c.pixel(316, 545), "#7a5a1e");
  // The status line has text in the normal text colour.
  int letras = 0;
  for (int y = 448; y < 468; ++y) {
    for (int x = 36; x < 400; ++x) letras += c.pixel(x, y) == "#e9e1cf";
  }
  EXPECT_GT(letras, 20);
}

}  // namespace
}  // namespace tvh::prueba
