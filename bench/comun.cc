/*
 * Carries the shared work of the benchmark programs: reading options, keeping a scratch folder,
 * timing calls and child commands, producing repeatable test data and printing results. A program
 * reads its options and calls termina before it creates a CarpetaBench, because a usage error
 * leaves through std::exit, which skips the destructors of local objects. Each CarpetaBench
 * registers its path in a global table, so normal destruction and the signal handler both know
 * what to delete. Timings come from the monotonic clock, processor time from getrusage or wait4,
 * and memory figures from /proc/self/status. Most system failures surface as std::runtime_error,
 * for the caller to catch.
 */
#include "bench/comun.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tvh::bench {

namespace {

// Folders to remove if a signal ends the program; plain char arrays because the
// handler may only touch memory that needs no allocation.
constexpr std::size_t kMaxCarpetas = 4;
constexpr std::size_t kMaxRuta = 4096;
char g_carpetas[kMaxCarpetas][kMaxRuta];
volatile std::sig_atomic_t g_usadas[kMaxCarpetas];

// Only async-signal-safe calls: fork, execv, waitpid, _exit, raise.
extern "C" void al_recibir_senal(int senal) {
  // Each folder is deleted by its own rm child, and waiting for it means the deletion has finished
  // before the program dies.
  for (std::size_t i = 0; i < kMaxCarpetas; ++i) {
    if (!g_usadas[i]) continue;
    pid_t pid = ::fork();
    if (pid == 0) {
      char rm[] = "/bin/rm";
      char rf[] = "-rf";
      char* argv[] = {rm, rf, g_carpetas[i], nullptr};
      ::execv(rm, argv);
      ::_exit(127);
    }
    if (pid > 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
  // With the default action restored, raising the signal again ends the process by that signal, so
  // a parent such as a shell sees an interruption rather than a normal exit.
  std::signal(senal, SIG_DFL);
  std::raise(senal);
}

void instala_manejador() {
  static bool hecho = false;
  if (hecho) return;
  hecho = true;
  std::signal(SIGINT, al_recibir_senal);
  std::signal(SIGTERM, al_recibir_senal);
  std::signal(SIGHUP, al_recibir_senal);
}

[[noreturn]] void sal_con_uso(const std::string& mensaje, const std::string& uso) {
  std::cerr << mensaje << "\nuso: " << uso << "\n";
  std::exit(2);
}

// Finds the line starting with `clave` and converts its KiB figure to bytes. stoll skips the
// padding and stops at the unit: "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616. Returns -1 when
// no line matches.
std::int64_t linea_kib(const char* clave) {
  std::ifstream f("/proc/self/status");
  std::string linea;
  const std::size_t n = std::strlen(clave);
  while (std::getline(f, linea)) {
    if (linea.compare(0, n, clave) == 0) return std::stoll(linea.substr(n)) * 1024;
  }
  return -1;
}

}  // namespace

// Every option needs a value, so a lone "--kib" at the end stops the program. "--kib 4096" is
// stored as the pair ("kib", "4096"), with a flag at the same index in usadas_; both vectors must
// grow together. A repeated --carpeta keeps the last value.
Argumentos::Argumentos(int argc, char** argv) : carpeta_(fs::temp_directory_path()) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) sal_con_uso("argumento no válido: " + a, "ver --carpeta");
    std::string v = argv[++i];
    if (a == "--carpeta") {
      carpeta_ = v;
    } else {
      opciones_.emplace_back(a.substr(2), v);
      usadas_.push_back(false);
    }
  }
}

std::int64_t Argumentos::entero(const std::string& nombre, std::int64_t defecto) {
  for (std::size_t i = 0; i < opciones_.size(); ++i) {
    if (opciones_[i].first != nombre) continue;
    // Marked before parsing, and only for the first match: if an option is given twice, the second
    // copy stays unmarked and termina rejects it.
    usadas_[i] = true;
    try {
      return std::stoll(opciones_[i].second);
    } catch (...) {
      sal_con_uso("--" + nombre + " espera un entero", "--" + nombre + " N");
    }
  }
  return defecto;
}

void Argumentos::termina(const std::string& uso) {
  for (std::size_t i = 0; i < opciones_.size(); ++i) {
    if (!usadas_[i]) sal_con_uso("opción desconocida: --" + opciones_[i].first, uso);
  }
  if (!fs::is_directory(carpeta_)) sal_con_uso("--carpeta no es una carpeta: " + carpeta_.string(), uso);
}

CarpetaBench::CarpetaBench(const fs::path& base, const std::string& nombre) {
  std::string plantilla = (base / ("tvh-bench-" + nombre + "-XXXXXX")).string();
  if (::mkdtemp(plantilla.data()) == nullptr) {
    throw std::runtime_error("no se pudo crear la carpeta temporal en " + base.string());
  }
  // mkdtemp has replaced the X's in place, so plantilla now holds the real name.
  ruta_ = plantilla;
  instala_manejador();
  for (std::size_t i = 0; i < kMaxCarpetas; ++i) {
    // With every slot taken, or a path too long for one, the folder goes unregistered: the
    // destructor still removes it, but a signal does not.
    if (g_usadas[i] || plantilla.size() >= kMaxRuta) continue;
    // The path, with its final NUL, goes in before the flag is raised, since the handler uses any
    // slot whose flag is set.
    std::memcpy(g_carpetas[i], plantilla.c_str(), plantilla.size() + 1);
    g_usadas[i] = 1;
    break;
  }
}

CarpetaBench::~CarpetaBench() {
  for (std::size_t i = 0; i < kMaxCarpetas; ++i) {
    if (g_usadas[i] && ruta_.string() == g_carpetas[i]) g_usadas[i] = 0;
  }
  // The error_code overload keeps a failed deletion from throwing out of the destructor; it only
  // prints a warning.
  std::error_code ec;
  fs::remove_all(ruta_, ec);
  if (ec) std::cerr << "aviso: no se pudo borrar " << ruta_ << ": " << ec.message() << "\n";
}

double ahora() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cronometra(const std::function<void()>& f) {
  double t = ahora();
  f();
  return ahora() - t;
}

namespace {
double cpu_de(int quien) {
  rusage u{};
  ::getrusage(quien, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
}  // namespace

double cpu_propia() { return cpu_de(RUSAGE_SELF); }
double cpu_hijos() { return cpu_de(RUSAGE_CHILDREN); }

Tiempo mide(const std::function<void()>& f) {
  // The wall clock is read last here and first after the call, which keeps the getrusage calls out
  // of the wall time.
  const double c0 = cpu_propia(), h0 = cpu_hijos(), t0 = ahora();
  f();
  Tiempo t;
  t.pared = ahora() - t0;
  t.cpu = cpu_propia() - c0;
  t.cpu_hijos = cpu_hijos() - h0;
  return t;
}

void informa_carga(const char* momento) {
  std::ifstream f("/proc/loadavg");
  // Stays -1 if the file cannot be opened, which prints as -1.00 and gives no warning. With 8
  // cores the warning starts above 8 * 0.5 + 1 = 5.
  double carga = -1;
  f >> carga;
  const long nucleos = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::cout << "carga media (1 min) " << momento << ": " << con_decimales(carga, 2) << " con " << nucleos
            << " núcleos";
  // This program itself accounts for about one.
  if (carga > static_cast<double>(nucleos) * 0.5 + 1.0) {
    std::cout << "  AVISO: otros procesos compiten; fíese más de las cifras de CPU que de las de pared";
  }
  std::cout << std::endl;
}

// A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string comillas(const fs::path& p) {
  std::string s = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      s += "'\\''";
    } else {
      s += c;
    }
  }
  return s + "'";
}

std::string salida_de(const std::string& orden) {
  std::unique_ptr<FILE, int (*)(FILE*)> tubo(::popen(orden.c_str(), "r"), ::pclose);
  if (!tubo) throw std::runtime_error("no se pudo ejecutar: " + orden);
  std::string salida;
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), tubo.get())) > 0;) salida.append(buf.data(), n);
  // release() hands the pipe over so that the deleter does not close it again; the deleter covers
  // an exception during reading. The result is a wait status, not an exit code: exit 1 shows as
  // 256.
  int estado = ::pclose(tubo.release());
  if (estado != 0) throw std::runtime_error("falló (estado " + std::to_string(estado) + "): " + orden);
  return salida;
}

std::uint64_t Azar::siguiente() {
  std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A tail shorter than 8 bytes uses up a whole number and drops the rest. Filling 10 bytes draws
// twice, so two calls of 5 bytes do not give the same data as one call of 10.
void Azar::llena(char* destino, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = siguiente();
    std::memcpy(destino + i, &v, 8);
  }
  if (i < n) {
    std::uint64_t v = siguiente();
    std::memcpy(destino + i, &v, n - i);
  }
}

void escribe_azar(const fs::path& p, std::int64_t n, Azar& azar,
                  const std::function<void(const char*, std::size_t)>& trozo) {
  // A multiple of 8, so only the last piece can have a tail and the bytes match a single llena
  // call over the whole length.
  constexpr std::size_t kPieza = std::size_t{4} << 20;
  std::unique_ptr<char[]> buf(new char[kPieza]);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("no se pudo crear " + p.string());
  while (n > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(kPieza)));
    azar.llena(buf.get(), k);
    if (trozo) trozo(buf.get(), k);
    // write may accept fewer bytes than asked, so the loop continues from where it stopped.
    for (std::size_t hecho = 0; hecho < k;) {
      ssize_t r = ::write(fd, buf.get() + hecho, k - hecho);
      if (r <= 0) {
        ::close(fd);
        throw std::runtime_error("no se pudo escribir " + p.string());
      }
      hecho += static_cast<std::size_t>(r);
    }
    n -= static_cast<std::int64_t>(k);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) throw std::runtime_error("no se pudo cerrar " + p.string());
}

void lee_entero(const fs::path& p) {
  constexpr std::size_t kPieza = std::size_t{4} << 20;
  std::unique_ptr<char[]> buf(new char[kPieza]);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no se pudo abrir " + p.string());
  while (::read(fd, buf.get(), kPieza) > 0) {
  }
  ::close(fd);
}

std::int64_t pico_memoria() { return linea_kib("VmHWM:"); }

std::int64_t memoria_residente() { return linea_kib("VmRSS:"); }

bool reinicia_pico_memoria() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  // Forces the write out now, so that the stream state returned below reflects the kernel's
  // answer.
  f.flush();
  return static_cast<bool>(f);
}

// Needs at least one time, as does mediana.
double mejor(const std::vector<double>& tiempos) { return *std::min_element(tiempos.begin(), tiempos.end()); }

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper middle
// value: 1, 2, 3, 4 yields 3.
double mediana(std::vector<double> tiempos) {
  std::sort(tiempos.begin(), tiempos.end());
  return tiempos[tiempos.size() / 2];
}

std::string con_decimales(double v, int decimales) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(decimales) << v;
  return o.str();
}

std::string rellena(const std::string& s, std::size_t ancho) {
  std::size_t letras = 0;
  for (char c : s) {
    // Skips UTF-8 continuation bytes (10xxxxxx): "caché" is 6 bytes but 5 characters, so a width
    // of 8 adds 3 spaces. Text that already fills the width still gets one space as separator.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++letras;
  }
  return letras >= ancho ? s + " " : s + std::string(ancho - letras, ' ');
}

std::string mib(std::int64_t bytes) { return con_decimales(static_cast<double>(bytes) / 1048576.0, 1) + " MiB"; }

double mb_s(std::int64_t bytes, double segundos) { return static_cast<double>(bytes) / 1e6 / segundos; }

bool linea_ratio(const std::string& que, double valor, const std::string& comparacion, double limite) {
  // Anything other than ">=" is treated as "<=". The unrounded value is compared, so 1.004 against
  // a limit of 1 prints as 1.00 yet fails.
  bool ok = comparacion == ">=" ? valor >= limite : valor <= limite;
  std::cout << "ratio " << que << " = " << con_decimales(valor, 2) << " (esperado " << comparacion << " "
            << con_decimales(limite, 2) << ") " << (ok ? "OK" : (comparacion == ">=" ? "POR DEBAJO" : "POR ENCIMA"))
            << std::endl;
  return ok;
}

Proceso corre(const std::vector<std::string>& args, const fs::path& salida, bool shell) {
  std::vector<std::string> todos = shell ? std::vector<std::string>{"/bin/sh", "-c", args[0]} : args;
  std::vector<char*> argv;
  for (const std::string& a : todos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double t0 = ahora();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork falló");
  if (pid == 0) {
    // Append mode lets both streams share the file without overwriting each other. The child
    // leaves through _exit so the parent's exit handlers and copied buffers do not run twice.
    FILE* f = std::freopen(salida.c_str(), "a", stdout);
    if (f == nullptr || std::freopen(salida.c_str(), "a", stderr) == nullptr) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  // wait4 reports this child's usage alone, whereas RUSAGE_CHILDREN adds up all those waited for.
  rusage uso{};
  ::wait4(pid, &st, 0, &uso);
  Proceso p;
  p.segundos = ahora() - t0;
  p.cpu = static_cast<double>(uso.ru_utime.tv_sec + uso.ru_stime.tv_sec) +
          static_cast<double>(uso.ru_utime.tv_usec + uso.ru_stime.tv_usec) / 1e6;
  // Linux gives ru_maxrss in KiB.
  p.pico = static_cast<std::int64_t>(uso.ru_maxrss) * 1024;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    throw std::runtime_error(todos[0] + " terminó con error (ver " + salida.string() + ")");
  }
  return p;
}


}  // namespace tvh::bench
