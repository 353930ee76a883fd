/*
 * Runs nginx and varnishd as child processes on loopback ports and reads back what they logged.
 * Both constructors give arranca a callback; it picks a port, lets the callback write the
 * configuration and return the command line, forks the server and polls it over HTTP until it
 * answers. Both servers log the same eight tab-separated fields, so one parser turns either log
 * into Acceso records. Forgetting requests deletes nothing: the number of log lines so far is
 * kept, and the next reading skips that many.
 */
#include "tests/soporte/servidores_reales.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/servicios.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

namespace {

using namespace std::chrono_literals;

// The full path of an installed server program (they live in sbin, which an
// ordinary user's search path may lack).
std::string programa(const std::string& nombre) {
  // PATH comes first, so a program found there wins over one of the same name in the sbin folders.
  std::vector<std::string> carpetas;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream s(path);
    for (std::string c; std::getline(s, c, ':');) carpetas.push_back(c);
  }
  carpetas.insert(carpetas.end(), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
  for (const std::string& c : carpetas) {
    fs::path p = fs::path(c) / nombre;
    // An empty PATH entry would leave just the bare name, to be looked up in the working folder,
    // so it is skipped.
    if (!c.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  throw std::runtime_error(nombre + " no está instalado (tools/dependencias.sh lo instala)");
}

// A port of 127.0.0.1 nothing listens on just now.
int puerto_libre() {
  // Port 0, left by the zeroed address, makes the kernel choose a free one at bind, and
  // getsockname reads it back. The socket is closed before returning, so another process may take
  // the port meanwhile; arranca copes by trying again.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(s);
    throw std::runtime_error("no hay puerto libre: " + std::string(std::strerror(errno)));
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// A file that is missing or unreadable counts as empty, so a log can be polled before its server
// has created it.
std::string lee_si_hay(const fs::path& p) {
  try {
    return lee(p);
  } catch (...) {
    return {};
  }
}

// "-" (nothing) as "", and nginx's \xHH escapes undone.
std::string campo(const std::string& s) {
  if (s == "-") return {};
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs four characters: in "\x22", i = 0 and 0 + 3 < 4 holds, "22" in base 16 gives
    // a double quote, and i moves on by 3 plus the loop's own step. A shorter tail is copied as it
    // stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      r += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      r += s[i];
    }
  }
  return r;
}

// Lines of `texto` split at tabs into Acceso, in the fields' order of kCampos.
std::vector<Acceso> lee_accesos(const std::string& texto, std::size_t desde) {
  std::vector<Acceso> r;
  std::stringstream lineas(texto);
  std::size_t n = 0;
  for (std::string linea; std::getline(lineas, linea);) {
    // The order of the two tests matters: an empty line must not raise n, since `desde` comes from
    // cuenta_lineas, which leaves empty lines out. With desde = 2 the first two non-empty lines
    // are skipped and the third is kept.
    if (linea.empty() || n++ < desde) continue;
    std::vector<std::string> c;
    std::stringstream s(linea);
    for (std::string x; std::getline(s, x, '\t');) c.push_back(x);
    // getline yields no field after a final tab, and a line may be cut short; padding to eight
    // makes c[7] exist, with "" for what is absent.
    c.resize(8);
    Acceso a;
    a.metodo = c[0];
    a.ruta = campo(c[1]);
    a.estado = std::atoi(c[2].c_str());
    // A size logged as "-" becomes "" and so 0.
    a.bytes = std::atoll(campo(c[3]).c_str());
    a.range = campo(c[4]);
    a.if_none_match = campo(c[5]);
    a.accept_encoding = campo(c[6]);
    a.cache = campo(c[7]);
    r.push_back(std::move(a));
  }
  return r;
}

// Must count lines just as lee_accesos skips them, or forgetting would hide too many requests or
// too few.
std::size_t cuenta_lineas(const std::string& texto) {
  std::size_t n = 0;
  std::stringstream lineas(texto);
  for (std::string linea; std::getline(lineas, linea);) n += !linea.empty();
  return n;
}

}  // namespace

// One server process, a child of this one.
class ServidorReal {
 public:
  ServidorReal(const std::vector<std::string>& argumentos, const fs::path& salida, int puerto) : puerto_(puerto) {
    // Everything that allocates memory is prepared before the fork: in the child, a lock held by
    // another thread of the parent would never be released. The pointers borrow from `argumentos`,
    // which outlives their use. The first argument must be a path, since execv does not search
    // PATH.
    std::vector<char*> argv;
    for (const std::string& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string ruta_salida = salida.string();
    const pid_t padre = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
      // Only async-signal-safe calls: this process may have other threads.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died between the fork and the prctl, no death signal would ever come; a
      // changed parent pid shows that case.
      if (::getppid() != padre) ::_exit(127);
      int nulo = ::open("/dev/null", O_RDONLY);
      // Appending keeps the output of earlier attempts when arranca starts the server again with
      // the same file.
      int fd = ::open(ruta_salida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (nulo < 0 || fd < 0) ::_exit(127);
      ::dup2(nulo, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close_range(3, ~0U, 0);
      // The signal mask survives exec. Were SIGTERM blocked in the thread that forked, it would
      // stay blocked in the server and the destructor's polite stop would have no effect.
      sigset_t vacio;
      sigemptyset(&vacio);
      ::sigprocmask(SIG_SETMASK, &vacio, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  ~ServidorReal() {
    // Once reaped, the pid may belong to some other process, so it must not be signalled.
    if (pid_ <= 0 || recogido_) return;
    ::kill(pid_, SIGTERM);
    // The server gets 10 s to stop by itself before SIGKILL; the second wait then reaps it, so
    // that no zombie is left.
    if (!espera(10s)) {
      ::kill(pid_, SIGKILL);
      espera(10s);
    }
  }

  int puerto() const { return puerto_; }

  // Whether it still runs.
  bool vivo() { return !espera(0ms); }

  // Until 127.0.0.1:puerto answers an HTTP request, or the process ends.
  bool espera_respuesta(std::chrono::milliseconds plazo) {
    const auto fin = std::chrono::steady_clock::now() + plazo;
    while (std::chrono::steady_clock::now() < fin) {
      // A server that has ended, say over a bad configuration, is reported at once instead of
      // after the whole `plazo`.
      if (!vivo()) return false;
      httplib::Client c("127.0.0.1", puerto_);
      c.set_connection_timeout(1, 0);
      c.set_read_timeout(5, 0);
      // The result is true for any HTTP answer, whatever its status: a 404 or a 503 also shows
      // that the server is listening.
      if (c.Get("/")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  // True once the process has ended (and was reaped).
  bool espera(std::chrono::milliseconds plazo) {
    // waitpid is asked before the deadline is looked at, so a `plazo` of 0 is a single check
    // without sleeping, which is how vivo uses it. ECHILD means there is no such child to wait for
    // any more, and counts as ended; later calls after the reaping end there too.
    const auto fin = std::chrono::steady_clock::now() + plazo;
    for (;;) {
      int estado = 0;
      pid_t r = ::waitpid(pid_, &estado, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        recogido_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() >= fin) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  pid_t pid_ = -1;
  int puerto_;
  bool recogido_ = false;
};

namespace {

// Starts a server on a free port, trying another when the one chosen was taken
// in the meantime. `prepara` writes its files for the port and gives its command
// line; its output goes to `salida`, and `registros` are shown with it when it
// does not start.
std::unique_ptr<ServidorReal> arranca(const std::string& nombre,
                                      const std::function<std::vector<std::string>(int puerto)>& prepara,
                                      const fs::path& salida, const std::vector<fs::path>& registros) {
  std::string porque;
  // Only a failure whose output or logs contain "in use" is worth another port; any other reason
  // would come back, so the loop stops at once and the text goes into the exception.
  for (int intento = 0; intento < 5; ++intento) {
    const int puerto = puerto_libre();
    auto s = std::make_unique<ServidorReal>(prepara(puerto), salida, puerto);
    if (s->espera_respuesta(60s)) return s;
    // Destroying the server first waits for its end, so what it wrote while stopping is in the
    // files read next.
    s.reset();
    porque = lee_si_hay(salida);
    for (const fs::path& r : registros) porque += lee_si_hay(r);
    if (porque.find("in use") == std::string::npos) break;
  }
  throw std::runtime_error(nombre + " no arrancó:\n" + porque);
}

}  // namespace

std::string rellena_plantilla(const fs::path& plantilla, const std::map<std::string, std::string>& valores) {
  const std::string texto = lee(plantilla);
  std::string r;
  std::set<std::string> usados;
  for (std::size_t i = 0; i < texto.size();) {
    const std::size_t a = texto.find('@', i);
    // When no '@' is left, a + 1 would wrap round from npos to 0 and search again from the start,
    // so b just becomes npos too.
    const std::size_t b = a == std::string::npos ? a : texto.find('@', a + 1);
    const std::string nombre = b == std::string::npos ? "" : texto.substr(a + 1, b - a - 1);
    const bool marcador = !nombre.empty() && nombre.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    if (!marcador) {
      // Only the text up to and including the first '@' is passed over, as the second may open a
      // real marker. In "a@b @PORT@" the name "b " is refused, "a@" is copied, and the search from
      // "b" then finds PORT.
      const std::size_t hasta = a == std::string::npos ? texto.size() : a + 1;
      r.append(texto, i, hasta - i);
      i = hasta;
      continue;
    }
    auto v = valores.find(nombre);
    if (v == valores.end()) throw std::runtime_error(plantilla.string() + ": @" + nombre + "@ sin valor");
    r.append(texto, i, a - i);
    // The value is appended to the result and never searched, so an '@' inside it stays as it is.
    r += v->second;
    usados.insert(nombre);
    i = b + 1;
  }
  for (const auto& [nombre, valor] : valores) {
    if (!usados.count(nombre)) throw std::runtime_error(plantilla.string() + ": no tiene @" + nombre + "@");
  }
  return r;
}

// ---------------------------------------------------------------------------

namespace {

// The fields of an access log line, tab separated, in the order lee_accesos reads.
constexpr const char* kFormatoNginx =
    "$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t$http_range\\t$http_if_none_match\\t"
    "$http_accept_encoding\\t-";

std::string nginx_conf(const fs::path& c) {
  // Quoted, so that a space in the folder's path does not split the directive's argument.
  auto q = [&](const fs::path& p) { return "\"" + (c / p).string() + "\""; };
  std::string r;
  // As root the workers would otherwise run as nobody, who may not read a
  // test's folder.
  if (::geteuid() == 0) r += "user root;\n";
  // With the daemon off, the master stays the very process that was forked, the one ServidorReal
  // signals and waits for.
  r += "worker_processes 1;\ndaemon off;\nmaster_process on;\n";
  r += "pid " + q("nginx.pid") + ";\nerror_log " + q("error.log") + " info;\n";
  r += "events { worker_connections 1024; }\n";
  r += "http {\n";
  // Debian's nginx.conf around an operator's conf.d file.
  r += "  sendfile on;\n  tcp_nopush on;\n  types_hash_max_size 2048;\n";
  r += "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n  gzip on;\n";
  // The format's \t reaches the file as a backslash and a t, which nginx turns into a tab.
  r += "  log_format tvh_prueba '" + std::string(kFormatoNginx) + "';\n";
  r += "  access_log " + q("access.log") + " tvh_prueba;\n";
  // nginx's built-in temporary folders may not be writable by an ordinary user.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    r += std::string("  ") + t + "_temp_path " + q(fs::path("temp") / t) + ";\n";
  }
  r += "  include " + q("sitio.conf") + ";\n}\n";
  return r;
}

}  // namespace

Nginx::Nginx(const fs::path& carpeta, const Configuracion& sitio) : carpeta_(fs::absolute(carpeta)) {
  // nginx makes each temporary folder itself but not its parent, so `temp` must exist before it
  // starts.
  fs::create_directories(carpeta_ / "temp");
  s_ = arranca(
      "nginx",
      [&](int puerto) {
        // Written anew on each attempt, because `sitio` depends on the port.
        escribe(carpeta_ / "sitio.conf", sitio(puerto));
        escribe(carpeta_ / "nginx.conf", nginx_conf(carpeta_));
        return std::vector<std::string>{programa("nginx"), "-p", carpeta_.string() + "/", "-c",
                                        (carpeta_ / "nginx.conf").string(), "-e", (carpeta_ / "error.log").string()};
      },
      carpeta_ / "salida.txt", {carpeta_ / "error.log"});
  // nginx logs a request after answering it: the probe's line is waited for, or a
  // test's first look at the log would count it.
  for (int i = 0; i < 200 && cuenta_lineas(lee_si_hay(carpeta_ / "access.log")) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  olvida_accesos();
}

Nginx::~Nginx() = default;
int Nginx::puerto() const { return s_->puerto(); }
std::string Nginx::url(const std::string& rel) const { return "http://127.0.0.1:" + std::to_string(puerto()) + "/" + rel; }
namespace {
// accesos drops each request whose path starts with this, so a test's own paths must not.
constexpr std::string_view kMarca = "/.tvh-prueba-marca-";
}  // namespace

void Nginx::asienta() const {
  // Its own name: a server in front may pass its marks on to this one.
  const std::string marca = std::string(kMarca) + std::to_string(puerto()) + "-" + std::to_string(++marcas_);
  // The answer does not matter, not even a 404: only the log line it causes does.
  httplib::Client("127.0.0.1", puerto()).Get(marca);
  for (int i = 0; i < 2000; ++i) {
    // The tabs on both sides make the match exact: a mark ending in -1 is not found in the line of
    // one ending in -12.
    if (lee_si_hay(carpeta_ / "access.log").find("\t" + marca + "\t") != std::string::npos) return;
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error("nginx no anota la marca " + marca);
}

std::vector<Acceso> Nginx::accesos() const {
  asienta();
  std::vector<Acceso> r = lee_accesos(lee_si_hay(carpeta_ / "access.log"), olvidados_);
  // Marks go only after the skipping, since olvidados_ counts their lines as well.
  std::erase_if(r, [](const Acceso& a) { return a.ruta.starts_with(kMarca); });
  for (Acceso& a : r) a.cache.clear();
  return r;
}
void Nginx::olvida_accesos() {
  // Without this, a request answered but not yet logged would escape the count and turn up later
  // as a new one.
  asienta();
  olvidados_ = cuenta_lineas(lee_si_hay(carpeta_ / "access.log"));
}
std::string Nginx::errores() const { return lee_si_hay(carpeta_ / "error.log"); }

// ---------------------------------------------------------------------------

namespace {

// %U%q joins path and query into one field, to match nginx's $request_uri.
constexpr const char* kFormatoVarnish =
    "%m\\t%U%q\\t%s\\t%b\\t%{Range}i\\t%{If-None-Match}i\\t%{Accept-Encoding}i\\t%{Varnish:handling}x";

}  // namespace

Varnish::Varnish(const fs::path& carpeta, const Configuracion& vcl, std::int64_t memoria)
    : trabajo_(fs::absolute(carpeta) / "trabajo") {
  const fs::path c = fs::absolute(carpeta);
  fs::create_directories(c);
  s_ = arranca(
      "varnishd",
      [&](int puerto) {
        escribe(c / "cache.vcl", vcl(puerto));
        // -F keeps varnishd in the foreground as the forked child, and -n names the folder through
        // which varnishncsa and varnishstat find this instance.
        return std::vector<std::string>{programa("varnishd"), "-F", "-j", "none", "-n", trabajo_.string(), "-T", "none",
                                        "-a", "127.0.0.1:" + std::to_string(puerto), "-f", (c / "cache.vcl").string(),
                                        "-s", "malloc," + std::to_string(memoria)};
      },
      c / "salida.txt", {});
  olvida_accesos();
}

Varnish::~Varnish() = default;
int Varnish::puerto() const { return s_->puerto(); }
std::string Varnish::url(const std::string& rel) const {
  return "http://127.0.0.1:" + std::to_string(puerto()) + "/" + rel;
}

namespace {

std::string registro_varnish(const fs::path& trabajo) {
  // -d makes varnishncsa print the records already in the shared memory log and exit, instead of
  // following new ones.
  ResultadoProceso r =
      ejecuta(programa("varnishncsa"), {"-n", trabajo.string(), "-d", "-F", kFormatoVarnish}, {}, 60);
  if (r.codigo != 0) throw std::runtime_error("varnishncsa: " + r.error);
  return r.salida;
}

}  // namespace

std::vector<Acceso> Varnish::accesos() const { return lee_accesos(registro_varnish(trabajo_), olvidados_); }
void Varnish::olvida_accesos() { olvidados_ = cuenta_lineas(registro_varnish(trabajo_)); }

std::map<std::string, std::int64_t> Varnish::contadores() const {
  ResultadoProceso r = ejecuta(programa("varnishstat"), {"-n", trabajo_.string(), "-1", "-j"}, {}, 60);
  if (r.codigo != 0) throw std::runtime_error("varnishstat: " + r.error);
  const nlohmann::json j = nlohmann::json::parse(r.salida);
  // Varnish 6.5 and later put them under "counters"; older ones at the top.
  const nlohmann::json& todos = j.contains("counters") ? j["counters"] : j;
  std::map<std::string, std::int64_t> m;
  for (const auto& [nombre, c] : todos.items()) {
    // Entries that are not counters, such as the timestamp beside them in the older layout, have
    // no numeric "value" and are left out.
    if (c.is_object() && c.contains("value") && c["value"].is_number()) m[nombre] = c["value"].get<std::int64_t>();
  }
  return m;
}

}  // namespace tvh::prueba
