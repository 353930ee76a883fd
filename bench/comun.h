// What the benchmark programs share: a scratch folder that goes away even on
// Ctrl-C, wall-clock timing, child commands, random files, peak memory and the
// printed lines. Single-threaded helpers; each program calls them from main().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tvh::bench {

namespace fs = std::filesystem;

// Command line: `--carpeta DIR` (where the scratch folder goes, default the
// system's temporary folder) and integer options `--nombre N` each program names.
class Argumentos {
 public:
  Argumentos(int argc, char** argv);
  fs::path carpeta() const { return carpeta_; }
  // The value of `--nombre`, or `defecto`. Unknown options stop the program.
  std::int64_t entero(const std::string& nombre, std::int64_t defecto);
  // Call after reading every option: fails on anything not consumed.
  void termina(const std::string& uso);

 private:
  fs::path carpeta_;
  std::vector<std::pair<std::string, std::string>> opciones_;
  std::vector<bool> usadas_;
};

// A fresh folder `<base>/tvh-bench-<nombre>-XXXXXX`, removed with its content when
// the object ends, and by a signal handler if the program is interrupted.
class CarpetaBench {
 public:
  CarpetaBench(const fs::path& base, const std::string& nombre);
  ~CarpetaBench();
  CarpetaBench(const CarpetaBench&) = delete;
  CarpetaBench& operator=(const CarpetaBench&) = delete;
  const fs::path& ruta() const { return ruta_; }
  fs::path operator/(const std::string& rel) const { return ruta_ / rel; }

 private:
  fs::path ruta_;
};

// Monotonic seconds.
double ahora();

// A program run to its end: wall-clock and processor time, peak resident memory.
struct Proceso {
  double segundos = 0;
  double cpu = 0;
  std::int64_t pico = 0;  // bytes
};
// Runs `args` (through /bin/sh when `shell`), its output appended to `salida`,
// waits, and throws when it does not end with 0.
Proceso corre(const std::vector<std::string>& args, const fs::path& salida, bool shell = false);

double cronometra(const std::function<void()>& f);

// Wall-clock and processor time of one call. Processor time stays meaningful when
// other programs compete for the cores; wall-clock is what a player waits.
struct Tiempo {
  double pared = 0;
  double cpu = 0;        // this process, every thread (user + system)
  double cpu_hijos = 0;  // child processes waited for during the call
};
Tiempo mide(const std::function<void()>& f);
// Processor seconds (user + system) of this process, or of its waited-for children.
double cpu_propia();
double cpu_hijos();

// One line on how busy the machine is (load average against cores), with a
// warning when other work competes for the processors.
void informa_carga(const char* momento);

// Quotes a path for /bin/sh.
std::string comillas(const fs::path& p);
// Runs `orden` through /bin/sh and returns its standard output. Throws when it
// exits with a non-zero status.
std::string salida_de(const std::string& orden);

// Deterministic pseudo-random bytes (splitmix64): fast enough that making
// gigabytes of test data costs well under a second per GiB.
class Azar {
 public:
  explicit Azar(std::uint64_t semilla) : s_(semilla) {}
  std::uint64_t siguiente();
  void llena(char* destino, std::size_t n);
  // Uniform in [0, n).
  std::uint64_t menor_que(std::uint64_t n) { return siguiente() % n; }

 private:
  std::uint64_t s_;
};

// Writes `n` random bytes to `p` (real data, not a sparse file). `trozo`, when
// given, is called with each consecutive piece as it is written.
void escribe_azar(const fs::path& p, std::int64_t n, Azar& azar,
                  const std::function<void(const char*, std::size_t)>& trozo = {});
// Reads a whole file and discards it: puts it in the page cache.
void lee_entero(const fs::path& p);

// Peak resident memory of this process (VmHWM), in bytes.
std::int64_t pico_memoria();
// Resident memory of this process now (VmRSS), in bytes.
std::int64_t memoria_residente();
// Starts the peak over from the present resident size (Linux 4.0+). Returns
// false when the kernel refused.
bool reinicia_pico_memoria();

// Every repetition's time kept, the best one reported.
double mejor(const std::vector<double>& tiempos);
double mediana(std::vector<double> tiempos);
std::string con_decimales(double v, int decimales);
// `s` padded with spaces to `ancho` characters (UTF-8 aware, for aligned columns).
std::string rellena(const std::string& s, std::size_t ancho);
std::string mib(std::int64_t bytes);
// Decimal megabytes per second, as the system tools print them.
double mb_s(std::int64_t bytes, double segundos);

// Prints "ratio <que> = 1.02 (esperado >= 0.95) OK" (or "POR DEBAJO" / "POR ENCIMA").
// Returns whether the expectation held.
bool linea_ratio(const std::string& que, double valor, const std::string& comparacion, double limite);

}  // namespace tvh::bench
