// Kills a downloading process at random moments and checks that every restart
// resumes from the chunks it had proven, and that the end result is intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <set>

#include "engine/trozos.h"
#include "platform/md5.h"
#include "comun/eventos.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

extern char** environ;

namespace tvh::prueba {
namespace {

constexpr std::int64_t kTrozo = 1048576;
constexpr std::int64_t kTam = 40 * kTrozo + 4321;
const std::string kRel = "_retail_/Data/data.000";

pid_t lanza(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int r = posix_spawn(&pid, argv[0], &acciones, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  return r == 0 ? pid : -1;
}

int espera_fin(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::set<std::int64_t> trozos_probados(const fs::path& estado) {
  try {
    if (auto e = lee_estado_trozos(lee(estado))) return e->buenos;
  } catch (...) {
  }
  return {};
}

TEST(Choque, CadaReinicioReanudaYElFicheroQuedaIntacto) {
  CarpetaTemporal t;
  std::string datos = bytes_azar(static_cast<std::size_t>(kTam), 2024);
  escribe(t / "srv" / "files" / kRel, datos);
  ASSERT_EQ(std::system((std::string(TVH_PUBLICA) + " --carpeta '" + (t / "srv" / "files").string() + "' --salida '" +
                         (t / "srv" / "manifest.json").string() + "' --trozo " + std::to_string(kTrozo) +
                         " --base-url files/ --version 1 >/dev/null 2>&1")
                            .c_str()),
            0);
  const auto tam_manifest = static_cast<std::int64_t>(fs::file_size(t / "srv" / "manifest.json"));

  ServidorPrueba servidor(t / "srv");
  // Every chunk takes a moment, so that kills land inside transfers as well as
  // between them.
  servidor.estanca("files/" + kRel, 300000, 10);
  const fs::path juego = t / "juego";
  const fs::path estado = juego / (kRel + ".part.json");
  const std::vector<std::string> orden = {TVH_INSTALA, "--manifest", servidor.url("manifest.json"), "--dir",
                                          juego.string(), "--log", (t / "instala.log").string()};

  std::mt19937 azar(20261213);
  int muertes = 0, ejecuciones = 0;
  std::size_t peticiones_vistas = 0;
  bool terminado = false;
  while (muertes < 24 && !terminado) {
    std::set<std::int64_t> antes = trozos_probados(estado);
    pid_t pid = lanza(orden);
    ASSERT_GT(pid, 0);
    ++ejecuciones;
    // Half of the kills wait for a random amount of data, half for a random moment
    // (which may fall in start-up, the check or between chunks).
    if (azar() % 2 == 0) {
      std::int64_t meta = servidor.bytes_servidos() + std::uniform_int_distribution<std::int64_t>(0, 2 * kTrozo)(azar);
      espera_hasta([&] { return servidor.bytes_servidos() >= meta; }, std::chrono::seconds(5));
    } else {
      espera_hasta([] { return false; }, std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(azar)));
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      terminado = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ++muertes;
    }
    // This run asked for no chunk that was already proven when it started.
    auto pet = servidor.peticiones_de("files/" + kRel);
    for (std::size_t k = peticiones_vistas; k < pet.size(); ++k) {
      std::int64_t ini = std::stoll(pet[k].range.substr(6));
      EXPECT_EQ(antes.count(ini / kTrozo), 0u) << "chunk " << ini / kTrozo << " fetched again";
    }
    peticiones_vistas = pet.size();
  }
  EXPECT_GE(muertes, 20);
  if (!terminado) {
    pid_t pid = lanza(orden);
    ++ejecuciones;
    EXPECT_EQ(espera_fin(pid), 0) << lee(t / "instala.log");
  }
  EXPECT_EQ(md5_hex(lee(juego / kRel)), md5_hex(datos));
  EXPECT_FALSE(fs::exists(estado));
  // At most the chunk in flight is lost per kill (one worker has this file).
  std::int64_t servidos = servidor.bytes_servidos() - ejecuciones * tam_manifest;
  EXPECT_LE(servidos, kTam + muertes * kTrozo) << muertes << " kills, " << ejecuciones << " runs";
}

// Killed while an update builds the file from its old copy and its block map (an
// insertion: the old bytes have moved), every restart goes on from the chunks
// proven and the blocks in place; the old copy lends its bytes until the new file
// replaces it, and the result is the new version.
TEST(Choque, ActualizacionConMapaSobreviveALasMuertes) {
  CarpetaTemporal t;
  const std::string v1 = bytes_azar(static_cast<std::size_t>(kTam), 2025);
  const std::string v2 = v1.substr(0, 5 * kTrozo + 333) + bytes_azar(3 * kTrozo, 2026) + v1.substr(5 * kTrozo + 333);
  const fs::path fichero = t / "srv" / "files" / kRel;
  auto publica = [&](const std::string& datos) {
    escribe(fichero, datos);
    ASSERT_EQ(std::system((std::string(TVH_PUBLICA) + " --carpeta '" + (t / "srv" / "files").string() + "' --salida '" +
                           (t / "srv" / "manifest.json").string() + "' --trozo " + std::to_string(kTrozo) +
                           " --bloque 65536 --base-url files/ --version 1 >/dev/null 2>&1")
                              .c_str()),
              0);
  };
  publica(v1);
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::vector<std::string> orden = {TVH_INSTALA, "--manifest", servidor.url("manifest.json"), "--dir",
                                          juego.string(), "--log", (t / "instala.log").string()};
  ASSERT_EQ(espera_fin(lanza(orden)), 0) << lee(t / "instala.log");
  publica(v2);
  std::int64_t de_sobra = static_cast<std::int64_t>(fs::file_size(t / "srv" / "manifest.json"));
  for (const auto& m : fs::recursive_directory_iterator(t / "srv" / "manifest.json.mapas")) {
    if (m.is_regular_file()) de_sobra = std::max<std::int64_t>(de_sobra, static_cast<std::int64_t>(m.file_size()));
  }
  servidor.estanca("files/" + kRel, 20000, 10);
  const std::int64_t antes = servidor.bytes_servidos();

  std::mt19937 azar(20270103);
  int muertes = 0, ejecuciones = 0;
  bool terminado = false;
  while (muertes < 12 && !terminado) {
    pid_t pid = lanza(orden);
    ASSERT_GT(pid, 0);
    ++ejecuciones;
    espera_hasta([] { return false; }, std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(azar)));
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      terminado = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ++muertes;
    }
  }
  if (!terminado) {
    ++ejecuciones;
    EXPECT_EQ(espera_fin(lanza(orden)), 0) << lee(t / "instala.log");
  }
  EXPECT_GE(muertes, 8);
  EXPECT_NE(lee(t / "instala.log").find("se arma aparte"), std::string::npos) << "built from the old copy";
  EXPECT_EQ(md5_hex(lee(juego / kRel)), md5_hex(v2));
  EXPECT_FALSE(fs::exists(juego / (kRel + ".part")));
  // The inserted bytes and the blocks cut by the insertion, and per kill at most
  // the chunk being built; the manifest and the map per run.
  const std::int64_t servidos = servidor.bytes_servidos() - antes;
  EXPECT_LE(servidos, 3 * kTrozo + 2 * 65536 + muertes * kTrozo + 2 * ejecuciones * de_sobra)
      << muertes << " kills, " << ejecuciones << " runs";
}

}  // namespace
}  // namespace tvh::prueba
