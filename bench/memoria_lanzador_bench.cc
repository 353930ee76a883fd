// What the whole launcher holds in memory for a client of many files: the real
// program, started as a player starts it against a loopback store, over an
// installed client whose every file matches. Measured from outside (VmHWM and
// VmRSS of the process): the peak of the start-up check, and what stays while the
// window waits for the player, and how often that idle window's threads are
// switched in over 10 s (/proc/<pid>/task/*/status: voluntary and involuntary
// context switches; an idle window should sleep). Once with no hash cache (every
// file hashed), once with the cache that run left. Needs a display (xvfb-run).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/comun.h"
#include "platform/md5.h"
#include "tests/soporte/servidor_prueba.h"

extern char** environ;

namespace b = tvh::bench;
namespace fs = std::filesystem;

namespace {

std::string lee(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A line of /proc/<pid>/status, in bytes.
std::int64_t estado_kib(pid_t pid, const std::string& clave) {
  const std::string s = lee("/proc/" + std::to_string(pid) + "/status");
  const std::size_t k = s.find(clave + ":");
  if (k == std::string::npos) throw std::runtime_error("sin " + clave + " en /proc");
  return std::stoll(s.substr(k + clave.size() + 1)) * 1024;
}

// An installed client of `n` small files in folders of 300 (the launcher's memory
// follows the number of entries, not their bytes), and its manifest.
// `por_contenido`: published as `tvh-publica --por-contenido` does, each entry
// with the full address of its object (never asked for here: every file matches).
void crea_cliente(std::int64_t n, const fs::path& juego, const fs::path& manifest, bool por_contenido) {
  std::string t = R"({"version":"12.1.0","build":"69933","base_url":"files/","chunk":67108864,"files":[)";
  t.reserve(static_cast<std::size_t>(n) * 110);
  for (std::int64_t i = 0; i < n; ++i) {
    char ruta[96];
    std::snprintf(ruta, sizeof ruta, "_retail_/Data/carpeta%04lld/fichero%07lld.bin",
                  static_cast<long long>(i / 300), static_cast<long long>(i));
    const std::string contenido = std::to_string(i * 7919);
    if (i % 300 == 0) fs::create_directories((juego / ruta).parent_path());
    std::ofstream(juego / ruta, std::ios::binary) << contenido;
    if (i > 0) t += ',';
    const std::string md5 = tvh::md5_hex(contenido);
    t += R"({"path":")" + std::string(ruta) + R"(","size":)" + std::to_string(contenido.size()) + R"(,"md5":")" + md5 +
         "\"";
    if (por_contenido) {
      t += R"(,"url":"https://cdn.torvenhold.example/cliente/objetos/)" + md5.substr(0, 2) + "/" + md5 + "\"";
    }
    t += '}';
  }
  t += "]}";
  std::ofstream(manifest, std::ios::binary) << t;
}

// Context switches of every thread of `pid` so far.
std::int64_t cambios_de_contexto(pid_t pid) {
  std::int64_t n = 0;
  for (const auto& hilo : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string s = lee(hilo.path() / "status");
    for (const std::string clave : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      const std::size_t k = s.find(clave);
      if (k != std::string::npos) n += std::stoll(s.substr(k + clave.size()));
    }
  }
  return n;
}

struct Medida {
  std::int64_t pico = 0;
  std::int64_t reposo = 0;
  double segundos = 0;  // start to the check's end
  std::int64_t cambios = 0;  // context switches in 10 s idle
  double paron = 0;  // the window thread's longest busy stretch, seconds
  double paron_en = 0;  // when it began, seconds after the check's end (negative: before)
};

// Processor time of the window's thread (the program's first), nanoseconds.
std::int64_t en_procesador(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  std::int64_t ns = -1;
  f >> ns;
  return ns;
}

// Watches the window's thread every millisecond: a stretch in which it was on a
// processor most of the time is one in which it drew nothing and took no click.
// Waits on a lock are not seen (the thread is then off the processor).
class Vigia {
 public:
  explicit Vigia(pid_t pid) : pid_(pid), hilo_([this] { mira(); }) {}
  ~Vigia() {
    fin_ = true;
    hilo_.join();
  }
  // The longest stretch ending after `desde` (b::ahora() seconds): length, start.
  std::pair<double, double> mayor(double desde) {
    std::lock_guard<std::mutex> g(m_);
    std::pair<double, double> r{0, 0};
    for (const auto& [ini, fin] : tramos_) {
      if (fin >= desde && fin - ini > r.first) r = {fin - ini, ini};
    }
    return r;
  }

 private:
  void mira() {
    double t = b::ahora();
    std::int64_t ns = en_procesador(pid_);
    double inicio = -1;
    while (!fin_ && ns >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const double t2 = b::ahora();
      const std::int64_t ns2 = en_procesador(pid_);
      if (ns2 < 0) break;
      const bool ocupado = static_cast<double>(ns2 - ns) >= 0.7e9 * (t2 - t);
      if (ocupado && inicio < 0) inicio = t;
      if (!ocupado && inicio >= 0) {
        std::lock_guard<std::mutex> g(m_);
        tramos_.emplace_back(inicio, t);
        inicio = -1;
      }
      t = t2;
      ns = ns2;
    }
  }

  const pid_t pid_;
  std::atomic<bool> fin_{false};
  std::mutex m_;
  std::vector<std::pair<double, double>> tramos_;
  std::thread hilo_;
};

Medida una_vez(const fs::path& bin, const fs::path& juego, const std::string& url) {
  std::vector<std::string> args = {(bin / "TORVENHOLD-Launcher").string(), "--sin-autoupdate", "--dir",
                                   juego.string(), "--manifest", url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acc;
  posix_spawn_file_actions_init(&acc);
  const std::string salida = (bin / "salida.txt").string();
  posix_spawn_file_actions_addopen(&acc, 2, salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fs::remove(bin / "launcher.log");
  const double inicio = b::ahora();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &acc, nullptr, argv.data(), environ) != 0) throw std::runtime_error("posix_spawn");
  posix_spawn_file_actions_destroy(&acc);
  Medida m;
  try {
    Vigia vigia(pid);
    // The window's stretches count from the manifest's arrival: before it, the
    // first frame is drawn (its own benchmark).
    double manifest = -1;
    for (;;) {
      if (manifest < 0 && lee(bin / "launcher.log").find("manifest ") != std::string::npos) manifest = b::ahora();
      if (lee(bin / "launcher.log").find("faltan 0") != std::string::npos) break;
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) throw std::runtime_error("el lanzador terminó antes: " + lee(bin / "launcher.log"));
      if (b::ahora() - inicio > 1800) throw std::runtime_error("sin fin de la comprobación en 30 min");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m.segundos = b::ahora() - inicio;
    // The window then waits for the player: what it keeps is what it holds idle.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    m.pico = estado_kib(pid, "VmHWM");
    m.reposo = estado_kib(pid, "VmRSS");
    const std::int64_t antes = cambios_de_contexto(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    m.cambios = cambios_de_contexto(pid) - antes;
    const auto [paron, desde] = vigia.mayor(manifest < 0 ? inicio : manifest);
    m.paron = paron;
    m.paron_en = desde - (inicio + m.segundos);
  } catch (...) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const std::int64_t n = args.entero("entradas", 200000);
  const bool por_contenido = args.entero("por-contenido", 0) != 0;
  args.termina("bench_memoria_lanzador [--entradas 200000] [--por-contenido 1]   (con pantalla: xvfb-run -a)");
  if (n <= 0) return 2;
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "bench_memoria_lanzador: necesita una pantalla (xvfb-run -a ...)" << std::endl;
    return 2;
  }
  try {
    b::CarpetaBench t(args.carpeta(), "memoria-lanzador");
    fs::create_directories(t / "bin");
    // Another build (an earlier one, to compare) may be measured in its place.
    const char* otro = std::getenv("TVH_BENCH_LANZADOR");
    fs::copy_file(otro != nullptr ? fs::path(otro) : fs::path(TVH_LANZADOR), t / "bin" / "TORVENHOLD-Launcher");
    fs::copy(fs::path(TVH_FUENTES) / "assets", t / "bin" / "assets", fs::copy_options::recursive);
    fs::create_directories(t / "srv");
    const double t_crea = b::cronometra([&] { crea_cliente(n, t / "juego", t / "srv" / "manifest.json", por_contenido); });
    std::cout << "cliente: " << n << " ficheros, manifest de " << b::mib(static_cast<std::int64_t>(fs::file_size(t / "srv" / "manifest.json")))
              << " (creado en " << b::con_decimales(t_crea, 1) << " s)" << std::endl;
    tvh::prueba::ServidorPrueba servidor(t / "srv");
    b::informa_carga("al empezar");
    const Medida frio = una_vez(t / "bin", t / "juego", servidor.url("manifest.json"));
    const Medida caliente = una_vez(t / "bin", t / "juego", servidor.url("manifest.json"));
    auto fila = [](const char* que, const Medida& m) {
      std::cout << b::rellena(que, 36) << " pico " << b::mib(m.pico) << ", en reposo " << b::mib(m.reposo)
                << ", comprobado en " << b::con_decimales(m.segundos, 1) << " s, " << m.cambios
                << " cambios de contexto en 10 s de reposo; hilo de la ventana ocupado sin parar "
                << b::con_decimales(m.paron * 1000, 0) << " ms como mucho";
      if (m.paron > 0) std::cout << " (a " << b::con_decimales(m.paron_en, 2) << " s del fin de la comprobación)";
      std::cout << std::endl;
    };
    fila("primer arranque (sin caché)", frio);
    fila("siguiente arranque (con caché)", caliente);
    const double mb = 1e6;
    b::linea_ratio("pico / 120 MB", static_cast<double>(std::max(frio.pico, caliente.pico)) / (120 * mb), "<=", 1.0);
    b::linea_ratio("reposo / 80 MB", static_cast<double>(std::max(frio.reposo, caliente.reposo)) / (80 * mb), "<=",
                   1.0);
    b::linea_ratio("hilo de la ventana ocupado / 50 ms", std::max(frio.paron, caliente.paron) / 0.05, "<=", 1.0);
    b::linea_ratio("cambios de contexto en reposo / 30", static_cast<double>(std::max(frio.cambios, caliente.cambios)) / 30,
                   "<=", 1.0);
  } catch (const std::exception& e) {
    std::cerr << "bench_memoria_lanzador: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
