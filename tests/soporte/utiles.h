// Small helpers shared by the tests: temporary folders, a fake clock, waiting for a
// condition with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reloj.h"

namespace tvh::prueba {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content.
// Whatever still runs from it (a stand-in game a test started, a launcher copy left
// behind by a failed assertion) is ended first: no test meets another's process.
class CarpetaTemporal {
 public:
  CarpetaTemporal();
  ~CarpetaTemporal();
  CarpetaTemporal(const CarpetaTemporal&) = delete;
  CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;
  const fs::path& ruta() const { return ruta_; }
  fs::path operator/(const fs::path& rel) const { return ruta_ / rel; }

 private:
  fs::path ruta_;
};

// Makes `carpeta` the working folder until the end of the scope.
class EnCarpeta {
 public:
  explicit EnCarpeta(const fs::path& carpeta) : antes_(fs::current_path()) { fs::current_path(carpeta); }
  ~EnCarpeta() { fs::current_path(antes_); }
  EnCarpeta(const EnCarpeta&) = delete;
  EnCarpeta& operator=(const EnCarpeta&) = delete;

 private:
  fs::path antes_;
};

// Writes `datos` to `p`, creating parent folders.
void escribe(const fs::path& p, const std::string& datos);
std::string lee(const fs::path& p);
// Sets the modification time of `p` to `ns` nanoseconds since 1970 UTC (the file
// system keeps what its grain allows: 1 ns on Linux, 100 ns on Windows).
void fija_hora_ns(const fs::path& p, std::int64_t ns);
// Ends every process of this user whose program lies under `carpeta`, and waits
// until each is gone. Per platform: entorno_prueba_posix.cc, entorno_prueba_win32.cc.
void termina_procesos_de(const fs::path& carpeta);
// Sets an environment variable of this process, or removes it when `valor` is none.
// Per platform: entorno_prueba_posix.cc, entorno_prueba_win32.cc.
void fija_variable(const std::string& nombre, const std::optional<std::string>& valor);

// While it lives, this process can start no new thread: std::thread throws as it
// does when the system has none left. Per platform as above; where there is no way
// to bring that about (Windows), `hecho()` is false and the test skips.
class SinHilosNuevos {
 public:
  SinHilosNuevos();
  ~SinHilosNuevos();
  SinHilosNuevos(const SinHilosNuevos&) = delete;
  SinHilosNuevos& operator=(const SinHilosNuevos&) = delete;
  bool hecho() const { return pila_ != 0; }

 private:
  std::size_t pila_ = 0;  // the default stack size to put back
};
// Deterministic pseudo-random bytes.
std::string bytes_azar(std::size_t n, std::uint32_t semilla);

// The content of `datos`, one whole gzip member. Throws std::runtime_error when
// it is not exactly that.
std::string gunzip(const std::string& datos);
// `datos` as a gzip body (zlib's best compression, as tvh-publica writes it).
std::string comprime_gzip(std::string_view datos);

// What an install folder holds outside the launcher's own `.tvh`: each file by
// the MD5 of its bytes, each folder as "/", by relative path with '/'.
std::map<std::string, std::string> arbol_instalado(const fs::path& raiz);

// Virtual time: sleeping advances it at once (yielding briefly so that threads
// that poll the clock make progress) and records every sleep.
//
// What a test does to the code it drives happens at a moment of this clock, never
// when one of the test's own threads wakes up: `en` runs it on the sleeping thread
// at the simulated moment, and a clock held `quieto` lets code that waits for a real
// process against a deadline of fake seconds wait as long as the process needs.
class RelojFalso : public Reloj {
 public:
  explicit RelojFalso(double inicio = 1000.0) : t_(inicio) {}
  double ahora() override;
  void duerme(double segundos) override;
  // A watcher's pace takes no virtual time and is not recorded: it waits for the
  // signal as long as one sleep takes for real.
  bool vigila(Aviso& aviso, double segundos) override;
  void avanza(double segundos);
  // Real time each sleep takes (1 ms unless set).
  void ritmo(std::chrono::milliseconds real);
  // Runs `accion` once, on the thread whose sleep (or `avanza`) first carries the
  // clock to `instante` or past it, at the end of that sleep and before the
  // sleeper goes on. Actions due together run in the order of their moments.
  void en(double instante, std::function<void()> accion);
  // While still, sleeps take their real time and record themselves but move the
  // clock no further (`avanza` still does).
  void quieto(bool si = true);
  // Every sleep asked for, in order.
  std::vector<double> esperas();
  // Sleeps other than the given length (e.g. the monitor's 0.5 s polls).
  std::vector<double> esperas_salvo(double excluida);

 private:
  void ejecuta_vencidas();

  std::mutex m_;
  double t_;
  bool quieto_ = false;
  std::vector<double> esperas_;
  std::multimap<double, std::function<void()>> acciones_;
  std::atomic<std::chrono::milliseconds::rep> ritmo_ms_{1};
};

// Polls `condicion` every few milliseconds until it holds or `plazo` passes.
bool espera_hasta(const std::function<bool()>& condicion,
                  std::chrono::milliseconds plazo = std::chrono::seconds(10));

// The text of the tvh::Error that `f` throws; "(sin error)" when it throws none.
std::string error_de(const std::function<void()>& f);

}  // namespace tvh::prueba
