// Motor::descargar over real loopback HTTP against curl fetching the same files
// from the same server, HILOS at a time. Both write into the same filesystem; the
// engine also hashes every chunk and commits it to storage, curl does neither.
//
//   bench_descargar [--carpeta DIR] [--grandes 7] [--mib-grande 256] [--pequenos 500]
//                   [--kib-pequeno-max 600] [--repeticiones 3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comun/ajustes.h"
#include "bench/comun.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/md5.h"
#include "tests/soporte/servidor_prueba.h"

// Builds a store of random files, serves it from a forked child process, and times
// Motor::descargar, curl and, where it is installed, aria2c on the same downloads. The manifest
// drives everything: crea_tienda fills it while writing the files, the runners turn it into entry
// indexes, curl lists or an aria2 list, and verifica checks the results against it. Addresses hold
// the server's port, so the server must be up before any list is written. Each contender runs once
// untimed with digests checked, then in alternating timed rounds, and its folder is emptied after
// each run. The fastest rounds give the figures printed at the end.
extern char** environ;

namespace b = tvh::bench;
namespace fs = std::filesystem;
using tvh::Json;

namespace {

// Serves both as the manifest's chunk size and as the step at which crea_tienda cuts digests, so
// the two cannot drift apart. The memory limit in main is derived from it too.
constexpr std::int64_t kTrozo = 67108864;

// What crea_tienda wrote, with the byte totals kept apart so that main can report the small files
// on their own.
struct Tienda {
  Json manifest;
  std::int64_t bytes_grandes = 0;
  std::int64_t bytes_pequenos = 0;
  std::int64_t bytes() const { return bytes_grandes + bytes_pequenos; }
};

// Large files carry one digest per chunk; small ones are fetched whole.
Tienda crea_tienda(const fs::path& raiz, int grandes, std::int64_t mib_grande, int pequenos,
                   std::int64_t kib_pequeno_max) {
  Tienda t;
  // base_url stays empty here because the port is not known until the server runs; main fills it
  // in afterwards.
  t.manifest = Json{{"base_url", ""}, {"chunk", kTrozo}, {"files", Json::array()}};
  // A constant seed, and one generator for all sizes and contents: reordering the two loops or
  // adding a draw changes every file after that point.
  b::Azar azar(42);
  fs::create_directories(raiz / "paks");
  for (int i = 0; i < grandes; ++i) {
    const std::string rel = "paks/grande_" + std::to_string(i) + ".pak";
    const std::int64_t tam = mib_grande * 1048576;
    tvh::Md5 entero;
    // Replaced by a fresh object at each chunk boundary, while entero runs on over the whole file.
    // Both are fed from the same pass, so nothing is read back from disk.
    auto trozo = std::make_unique<tvh::Md5>();
    std::int64_t en_trozo = 0;
    Json chunks = Json::array();
    b::escribe_azar(raiz / rel, tam, azar, [&](const char* d, std::size_t n) {
      entero.actualiza(d, n);
      while (n > 0) {
        // A buffer may straddle a chunk boundary. With en_trozo at 67108000 and n = 1000, the
        // first pass takes 864 bytes and closes the chunk, and the second puts the other 136 into
        // the new one.
        std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), kTrozo - en_trozo));
        trozo->actualiza(d, k);
        d += k;
        n -= k;
        en_trozo += static_cast<std::int64_t>(k);
        if (en_trozo == kTrozo) {
          chunks.push_back(trozo->hex());
          trozo = std::make_unique<tvh::Md5>();
          en_trozo = 0;
        }
      }
    });
    // Only a partial last chunk is left to add. A file of 100 MiB gets two digests, for 64 and 36
    // MiB; one of 256 MiB gets exactly four, and no digest of an empty tail.
    if (en_trozo > 0) chunks.push_back(trozo->hex());
    t.manifest["files"].push_back(Json{{"path", rel}, {"size", tam}, {"md5", entero.hex()}, {"chunks", chunks}});
    t.bytes_grandes += tam;
  }
  for (int i = 0; i < pequenos; ++i) {
    char rel[64];
    // Spreads the files over 20 folders: number 27 becomes datos/p07/f0027.dat.
    std::snprintf(rel, sizeof rel, "datos/p%02d/f%04d.dat", i % 20, i);
    fs::create_directories((raiz / rel).parent_path());
    // The + 1 makes the maximum itself reachable: with 600 KiB, sizes go from 0 to 614400 bytes,
    // so empty files can occur too.
    const auto tam = static_cast<std::int64_t>(azar.menor_que(static_cast<std::uint64_t>(kib_pequeno_max * 1024 + 1)));
    tvh::Md5 md5;
    b::escribe_azar(raiz / rel, tam, azar, [&](const char* d, std::size_t n) { md5.actualiza(d, n); });
    t.manifest["files"].push_back(Json{{"path", rel}, {"size", tam}, {"md5", md5.hex()}});
    t.bytes_pequenos += tam;
  }
  return t;
}

// The store's server in a child process: its threads, buffers and CPU time are
// then not the engine's, exactly as for curl. It lives until the pipe closes.
class ServidorHijo {
 public:
  // Returns only once the child has reported a usable port, so base() is valid as soon as the
  // object exists. fork copies just the calling thread, which is why main builds this before any
  // engine or polling thread has started.
  explicit ServidorHijo(const fs::path& tienda) {
    // puerto_tubo carries the port once, from child to parent. vida_tubo never carries a byte: the
    // child blocks reading it, and the parent closing its write end is the signal to stop.
    int puerto_tubo[2], vida_tubo[2];
    // Close-on-exec keeps the downloaders started later from inheriting the write end of
    // vida_tubo. An inherited copy would hold the pipe open after termina closed the parent's own.
    if (::pipe2(puerto_tubo, O_CLOEXEC) != 0 || ::pipe2(vida_tubo, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 falló");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork falló");
    if (pid_ == 0) {
      ::close(puerto_tubo[0]);
      ::close(vida_tubo[1]);
      // Stays -1 until the server is listening, which lets the catch block tell a failed start
      // from a later error.
      int puerto = -1;
      try {
        tvh::prueba::ServidorPrueba servidor(tienda);
        puerto = servidor.puerto();
        if (::write(puerto_tubo[1], &puerto, sizeof puerto) != sizeof puerto) ::_exit(1);
        char c;
        // Blocks until end of file. That can only come because the child closed its own copy of
        // the write end above.
        while (::read(vida_tubo[0], &c, 1) > 0) {
        }
      } catch (...) {
        // Reports the failure as -1, so the parent gets its answer at once and throws.
        if (puerto < 0 && ::write(puerto_tubo[1], &puerto, sizeof puerto) != sizeof puerto) ::_exit(1);
      }
      // No destructors of the parent's objects (its scratch folder) in the child.
      ::_exit(0);
    }
    ::close(puerto_tubo[1]);
    ::close(vida_tubo[0]);
    vida_ = vida_tubo[1];
    int puerto = -1;
    // If the child dies without writing, this read returns 0 instead of hanging, because the
    // parent has already closed its own write end.
    ssize_t r = ::read(puerto_tubo[0], &puerto, sizeof puerto);
    ::close(puerto_tubo[0]);
    if (r != sizeof puerto || puerto <= 0) {
      // A constructor that throws never gets its destructor run, so the child has to be stopped
      // and reaped here.
      termina();
      throw std::runtime_error("el servidor de prueba no arrancó");
    }
    base_ = "http://127.0.0.1:" + std::to_string(puerto) + "/";
  }
  ~ServidorHijo() { termina(); }
  ServidorHijo(const ServidorHijo&) = delete;
  ServidorHijo& operator=(const ServidorHijo&) = delete;

  const std::string& base() const { return base_; }

  // CPU seconds the server has used so far (user + system).
  double cpu() const {
    // Read from /proc because the server is still running: the kernel adds a child's CPU time to
    // its parent's totals only once it has been waited for.
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. The + 2 skips it and the space behind it.
    std::istringstream campos(s.substr(s.rfind(')') + 2));
    std::string c;
    double ticks = 0;
    // Fields 14 and 15 (utime, stime); the text after ')' starts at field 3.
    for (int i = 3; i <= 15 && (campos >> c); ++i) {
      if (i >= 14) ticks += std::stod(c);
    }
    // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  // The pipe must be closed before the wait; the other way round, the child would wait for the
  // close and the parent for the child, for ever. Both members go back to -1, so a second call
  // does nothing.
  void termina() {
    if (vida_ >= 0) ::close(vida_);
    vida_ = -1;
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  // Write end of vida_tubo; holding it open is what keeps the server running.
  int vida_ = -1;
  std::string base_;
};

// Every file present with its size; with `md5`, also its whole-file digest.
void verifica(const Json& manifest, const fs::path& raiz, bool md5, const std::string& quien) {
  // Stops at the first bad file with an exception, which ends the whole benchmark. The digest
  // check reads every file back in full, so the timed rounds ask for sizes only.
  for (const Json& e : manifest["files"]) {
    const fs::path p = raiz / e["path"].get<std::string>();
    std::error_code ec;
    const auto tam = static_cast<std::int64_t>(fs::file_size(p, ec));
    if (ec || tam != e["size"].get<std::int64_t>()) {
      throw std::runtime_error(quien + ": tamaño incorrecto o falta " + p.string());
    }
    if (md5 && tvh::md5_fichero(p) != e["md5"].get<std::string>()) {
      throw std::runtime_error(quien + ": md5 incorrecto en " + p.string());
    }
  }
}

// Leaves the folder itself in place but empty, so that every run has to fetch and create
// everything again.
void vacia(const fs::path& carpeta) {
  fs::remove_all(carpeta);
  fs::create_directories(carpeta);
}

// Times are in seconds, pico in bytes. A runner leaves at 0 what it does not measure:
// corre_externos sets neither pico nor ultimo_en_sitio.
struct Corrida {
  double segundos = 0;
  double cpu = 0;           // of the downloader (engine, or the curl processes)
  double cpu_servidor = 0;  // of the server during the run
  std::int64_t pico = 0;    // engine only
  double ultimo_en_sitio = 0;  // verification run only: last file at its final path
};

// Downloads every manifest entry with a new Motor and measures only the call to descargar.
// Building the engine, the sync and the printing of its log all fall outside the clock.
Corrida corre_motor(const Json& manifest, const std::string& base, const fs::path& destino,
                    const ServidorHijo& servidor, bool vigila) {
  tvh::ColaEventos cola;
  // The log callback may run on several threads at once, hence the lock. The queue, mutex and
  // vector are declared before the motor that refers to them, so they are destroyed after it.
  std::mutex m_logs;
  std::vector<std::string> logs;
  tvh::Motor motor(manifest, base + "manifest.json", destino, cola,
                   [&](const std::string& l) {
                     std::lock_guard<std::mutex> g(m_logs);
                     logs.push_back(l);
                   },
                   tvh::ServiciosMotor{});
  // The engine takes positions in manifest["files"], so 0 to size - 1 asks for all of them.
  std::vector<std::uint32_t> entradas(manifest["files"].size());
  std::iota(entradas.begin(), entradas.end(), 0u);

  // Polls for the final files, to tell apart the transfer itself from the
  // engine's wind-down once every file is in place. Only in the untimed run.
  std::atomic<bool> fin{false};
  std::atomic<double> ultimo{0};
  std::thread vigia;
  Corrida c;
  ::sync();  // nothing of the previous run left to write back
  // The polling thread counts from here, slightly before t_ini, so ultimo_en_sitio also includes
  // starting that thread and reading the counters.
  const double t0 = b::ahora();
  if (vigila) {
    vigia = std::thread([&] {
      std::vector<fs::path> faltan;
      for (const Json& e : manifest["files"]) faltan.push_back(destino / e["path"].get<std::string>());
      while (!faltan.empty() && !fin) {
        std::erase_if(faltan, [](const fs::path& p) { return ::access(p.c_str(), F_OK) == 0; });
        // Sampled every 10 ms, so the recorded moment may be late by about that much.
        if (faltan.empty()) ultimo = b::ahora() - t0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // VmHWM only ever grows, so without a reset the peak would include creating the store and
  // earlier runs. A failed reset only warns, and the figure may then be too high.
  if (!b::reinicia_pico_memoria()) std::cerr << "aviso: no se pudo reiniciar VmHWM" << std::endl;
  // Counters are read before the clock starts and again after it stops, so the cost of reading
  // them stays out of segundos.
  const double cpu0 = b::cpu_propia(), srv0 = servidor.cpu();
  const double t_ini = b::ahora();
  try {
    motor.descargar(std::move(entradas));
  } catch (...) {
    // The thread uses locals of this function, and destroying a joinable std::thread ends the
    // program, so it is stopped and joined before the exception goes on.
    fin = true;
    if (vigia.joinable()) vigia.join();
    throw;
  }
  c.segundos = b::ahora() - t_ini;
  c.cpu = b::cpu_propia() - cpu0;
  c.cpu_servidor = servidor.cpu() - srv0;
  c.pico = b::pico_memoria();
  fin = true;
  if (vigia.joinable()) vigia.join();
  c.ultimo_en_sitio = ultimo;
  for (const std::string& l : logs) std::cout << "  log del motor: " << l << std::endl;
  return c;
}

// Splits the files over `n` lists of nearly equal bytes, largest first.
std::vector<std::vector<const Json*>> reparte(const Json& manifest, int n) {
  std::vector<const Json*> todas;
  for (const Json& e : manifest["files"]) todas.push_back(&e);
  // The sort is stable, so files of equal size keep their manifest order and the split comes out
  // the same each time.
  std::stable_sort(todas.begin(), todas.end(), [](const Json* a, const Json* x) {
    return (*a)["size"].get<std::int64_t>() > (*x)["size"].get<std::int64_t>();
  });
  std::vector<std::vector<const Json*>> listas(static_cast<std::size_t>(n));
  std::vector<std::int64_t> carga(static_cast<std::size_t>(n), 0);
  for (const Json* e : todas) {
    // Each file goes to the list with the fewest bytes so far, the first one on a tie. Sizes 7, 5,
    // 4, 3 over two lists give 7 + 3 and 5 + 4. `n` must be at least 1, or there is no list to
    // pick.
    auto k = static_cast<std::size_t>(std::min_element(carga.begin(), carga.end()) - carga.begin());
    listas[k].push_back(e);
    carga[k] += (*e)["size"].get<std::int64_t>();
  }
  return listas;
}

// One curl process per list, each reusing its connection for the whole list.
std::vector<fs::path> prepara_curl(const Json& manifest, const std::string& base, const fs::path& destino,
                                   const fs::path& carpeta_cfg, int n) {
  std::vector<fs::path> cfgs;
  auto listas = reparte(manifest, n);
  for (std::size_t i = 0; i < listas.size(); ++i) {
    // Fewer files than processes: curl refuses a list with no address.
    if (listas[i].empty()) continue;
    fs::path cfg = carpeta_cfg / ("curl-" + std::to_string(i) + ".cfg");
    std::ofstream f(cfg);
    for (const Json* e : listas[i]) {
      const std::string rel = (*e)["path"].get<std::string>();
      // curl pairs the first output with the first url, the second with the second, and so on, so
      // the two lines must be written together. Only the url is encoded; the output is a plain
      // local path.
      f << "url = \"" << base << tvh::codifica_ruta(rel) << "\"\n";
      f << "output = \"" << (destino / rel).string() << "\"\n";
    }
    if (!f) throw std::runtime_error("no se pudo escribir " + cfg.string());
    cfgs.push_back(cfg);
  }
  return cfgs;
}

// Starts every command at once and waits for all of them; the time is theirs.
Corrida corre_externos(const std::vector<std::vector<std::string>>& ordenes, const ServidorHijo& servidor) {
  Corrida c;
  ::sync();  // nothing of the previous run left to write back
  const double cpu0 = b::cpu_hijos(), srv0 = servidor.cpu();
  const double t_ini = b::ahora();
  std::vector<pid_t> hijos;
  bool lanzados = true;
  // A copy on purpose: posix_spawnp wants writable char pointers, and argv points straight into
  // these strings, which must stay alive until it returns.
  for (std::vector<std::string> orden : ordenes) {
    std::vector<char*> argv;
    for (std::string& a : orden) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      lanzados = false;
      // Leaves the loop instead of throwing, so that the processes already started are still
      // reaped below.
      break;
    }
    hijos.push_back(pid);
  }
  bool ok = lanzados;
  // Every started process is waited for, even after a failure.
  for (pid_t pid : hijos) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A process killed by a signal counts as failed too, since WIFEXITED is then false.
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  c.segundos = b::ahora() - t_ini;
  c.cpu = b::cpu_hijos() - cpu0;
  c.cpu_servidor = servidor.cpu() - srv0;
  // With no files in the store there are no commands at all, and front() on an empty vector would
  // be undefined.
  const std::string nombre = ordenes.empty() ? "" : ordenes.front().front();
  if (!lanzados) throw std::runtime_error("no se pudo lanzar " + nombre + " (¿está instalado?)");
  if (!ok) throw std::runtime_error(nombre + " terminó con error");
  return c;
}

std::vector<std::vector<std::string>> ordenes_curl(const std::vector<fs::path>& cfgs) {
  std::vector<std::vector<std::string>> r;
  for (const fs::path& cfg : cfgs) {
    // --fail keeps an HTTP error page from being saved as if it were the file. --create-dirs is
    // needed because vacia leaves only the top folder, without paks or datos.
    r.push_back({"curl", "--silent", "--show-error", "--fail", "--create-dirs", "--config", cfg.string()});
  }
  return r;
}

// aria2c as players use it: one process, `n` files at once, no check of the bytes.
std::vector<std::vector<std::string>> ordenes_aria2(const Json& manifest, const std::string& base,
                                                    const fs::path& destino, const fs::path& carpeta, int n) {
  // In aria2's input format the indented line belongs to the address above it, and `out` is taken
  // relative to the folder given with -d.
  const fs::path lista = carpeta / "aria2.txt";
  std::ofstream f(lista);
  for (const Json& e : manifest["files"]) {
    const std::string rel = e["path"].get<std::string>();
    f << base << tvh::codifica_ruta(rel) << "\n  out=" << rel << "\n";
  }
  if (!f) throw std::runtime_error("no se pudo escribir " + lista.string());
  // -x 1 allows one connection per server for each file, so parallelism comes from -j alone, as
  // with the curl processes. Without renaming, an existing file is overwritten instead of getting
  // a numbered twin that verifica would not look at.
  return {{"aria2c", "--quiet", "-j", std::to_string(n), "-x", "1", "--file-allocation=none",
           "--allow-overwrite=true", "--auto-file-renaming=false", "--console-log-level=error", "-d",
           destino.string(), "-i", lista.string()}};
}

}  // namespace

// Exits with 2 for unusable arguments and 1 for any exception, including a failed verification.
// The speed and memory targets are only printed: missing one still exits with 0.
int main(int argc, char** argv) {
  b::Argumentos args(argc, argv);
  const int grandes = static_cast<int>(args.entero("grandes", 7));
  const std::int64_t mib_grande = args.entero("mib-grande", 256);
  const int pequenos = static_cast<int>(args.entero("pequenos", 500));
  const std::int64_t kib_max = args.entero("kib-pequeno-max", 600);
  const int repeticiones = static_cast<int>(args.entero("repeticiones", 3));
  args.termina(
      "bench_descargar [--carpeta DIR] [--grandes 7] [--mib-grande 256] [--pequenos 500] "
      "[--kib-pequeno-max 600] [--repeticiones 3]");
  if (grandes < 0 || mib_grande <= 0 || pequenos < 0 || kib_max < 0 || repeticiones <= 0) return 2;

  try {
    b::CarpetaBench carpeta(args.carpeta(), "descargar");
    const fs::path tienda = carpeta / "tienda", nuestra = carpeta / "instala", de_curl = carpeta / "curl";
    fs::create_directories(tienda);
    fs::create_directories(nuestra);
    fs::create_directories(de_curl);

    Tienda t;
    const double t_creacion = b::cronometra([&] { t = crea_tienda(tienda, grandes, mib_grande, pequenos, kib_max); });
    std::cout << "tienda: " << grandes << " x " << b::mib(mib_grande * 1048576) << " en trozos de "
              << b::mib(kTrozo) << " + " << pequenos << " pequeños (" << b::mib(t.bytes_pequenos)
              << ") = " << b::mib(t.bytes()) << ", creada en " << b::con_decimales(t_creacion, 1) << " s"
              << std::endl;

    // Declared after carpeta and therefore destroyed before it, so the server stops while its
    // folder still exists.
    ServidorHijo servidor(tienda);
    t.manifest["base_url"] = servidor.base();
    // The lists are written once, with this server's port in them, and reused for every run.
    const auto curl = ordenes_curl(prepara_curl(t.manifest, servidor.base(), de_curl, carpeta.ruta(), tvh::HILOS));
    // The downloader players would reach for, where Debian's aria2 is installed.
    const bool con_aria2 = std::system("command -v aria2c >/dev/null 2>&1") == 0;
    const fs::path de_aria2 = carpeta / "aria2";
    fs::create_directories(de_aria2);
    const auto aria2 = con_aria2 ? ordenes_aria2(t.manifest, servidor.base(), de_aria2, carpeta.ruta(), tvh::HILOS)
                                 : std::vector<std::vector<std::string>>{};
    if (!con_aria2) std::cout << "sin aria2c: se mide solo contra curl (apt-get install aria2)" << std::endl;
    std::cout << "servidor: " << servidor.base() << " (proceso hijo); " << tvh::HILOS
              << " a la vez en ambos; MB = 10^6 bytes" << std::endl;

    // Correctness once, untimed: every file complete with the right digest.
    {
      Corrida c = corre_motor(t.manifest, servidor.base(), nuestra, servidor, true);
      verifica(t.manifest, nuestra, true, "Motor::descargar");
      std::cout << "verificación: Motor::descargar deja todo correcto (" << b::con_decimales(c.segundos, 2)
                << " s; el último fichero quedó en su sitio a " << b::con_decimales(c.ultimo_en_sitio, 2)
                << " s)" << std::endl;
      vacia(nuestra);
      corre_externos(curl, servidor);
      verifica(t.manifest, de_curl, true, "curl");
      std::cout << "verificación: curl deja todo correcto" << std::endl;
      vacia(de_curl);
      if (con_aria2) {
        corre_externos(aria2, servidor);
        verifica(t.manifest, de_aria2, true, "aria2c");
        std::cout << "verificación: aria2c deja todo correcto" << std::endl;
        vacia(de_aria2);
      }
    }

    std::vector<Corrida> nuestras, suyas, de_aria;
    std::vector<double> syncs;
    b::informa_carga("al empezar");
    // The contenders take turns within each round, so a slow spell of the machine does not fall on
    // just one of them.
    for (int r = 0; r < repeticiones; ++r) {
      nuestras.push_back(corre_motor(t.manifest, servidor.base(), nuestra, servidor, false));
      verifica(t.manifest, nuestra, false, "Motor::descargar");
      vacia(nuestra);
      suyas.push_back(corre_externos(curl, servidor));
      // What curl left in the page cache, committed: the engine commits as it goes.
      syncs.push_back(b::cronometra([] { ::sync(); }));
      verifica(t.manifest, de_curl, false, "curl");
      vacia(de_curl);
      if (con_aria2) {
        // No sync is timed for aria2c. What it leaves in the cache is written back by the untimed
        // sync that opens the next engine run.
        de_aria.push_back(corre_externos(aria2, servidor));
        verifica(t.manifest, de_aria2, false, "aria2c");
        vacia(de_aria2);
      }
      std::cout << "  corrida " << r + 1 << ": Motor::descargar " << b::con_decimales(nuestras.back().segundos, 2)
                << " s, curl " << b::con_decimales(suyas.back().segundos, 2) << " s (+ sync "
                << b::con_decimales(syncs.back(), 2) << " s)";
      if (con_aria2) std::cout << ", aria2c " << b::con_decimales(de_aria.back().segundos, 2) << " s";
      std::cout << std::endl;
    }

    b::informa_carga("al acabar");

    // Picks one whole run by wall time, so the CPU figures shown belong to that same run. The
    // vector must not be empty, which the check on repeticiones guarantees.
    auto mejor_de = [](const std::vector<Corrida>& v) {
      return *std::min_element(v.begin(), v.end(), [](const Corrida& a, const Corrida& x) { return a.segundos < x.segundos; });
    };
    const Corrida n = mejor_de(nuestras), s = mejor_de(suyas);
    std::vector<double> curl_sync;
    // Added up run by run before the best is taken: 10 + 3 s and 11 + 1 s give 12 s, although the
    // first curl run was the faster one.
    for (std::size_t i = 0; i < suyas.size(); ++i) curl_sync.push_back(suyas[i].segundos + syncs[i]);
    // The highest peak of all rounds, not that of the fastest, because the limit has to hold in
    // every run.
    std::int64_t pico = 0;
    for (const Corrida& c : nuestras) pico = std::max(pico, c.pico);

    const double gb = static_cast<double>(t.bytes()) / 1e9;
    // A negative cpu leaves out the CPU columns; the curl + sync row uses that, as it has no CPU
    // figure of its own. CPU is given per 10^9 bytes: 3 s for 2 GB prints as 1.50.
    auto fila = [&](const std::string& que, double seg, double cpu, double cpu_srv) {
      std::cout << "  " << b::rellena(que, 18) << b::con_decimales(seg, 2) << " s  "
                << b::con_decimales(b::mb_s(t.bytes(), seg), 0) << " MB/s";
      if (cpu >= 0) {
        std::cout << "  CPU " << b::con_decimales(cpu / gb, 2) << " s/GB (servidor "
                  << b::con_decimales(cpu_srv / gb, 2) << " s/GB)";
      }
      std::cout << std::endl;
    };
    std::cout << "mejor de " << repeticiones << ":" << std::endl;
    fila("Motor::descargar", n.segundos, n.cpu, n.cpu_servidor);
    fila("curl x" + std::to_string(tvh::HILOS), s.segundos, s.cpu, s.cpu_servidor);
    fila("curl + sync", b::mejor(curl_sync), -1, -1);
    if (con_aria2) {
      const Corrida a = mejor_de(de_aria);
      fila("aria2c -j" + std::to_string(tvh::HILOS), a.segundos, a.cpu, a.cpu_servidor);
    }
    // Four chunks plus 64 MiB: 256 + 64 = 320 MiB.
    const std::int64_t limite = 4 * kTrozo + 64 * 1048576;
    std::cout << "pico de memoria (VmHWM) de Motor::descargar = " << b::mib(pico) << " (esperado <= "
              << b::mib(limite) << ") " << (pico <= limite ? "OK" : "POR ENCIMA") << std::endl;
    // Times are divided the other way round, so more than 1 means the engine was faster. 12 s
    // against 15 s for the engine gives 0.8, just on the target.
    b::linea_ratio("descargar/(curl + sync)", b::mejor(curl_sync) / n.segundos, ">=", 0.8);
    if (con_aria2) b::linea_ratio("descargar/aria2c", mejor_de(de_aria).segundos / n.segundos, ">=", 1.0);
    std::cout << "referencia: descargar/curl = " << b::con_decimales(s.segundos / n.segundos, 2)
              << " (curl no comprueba ni confirma nada)" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
