// Operating-system services on POSIX (Linux, glibc 2.34 or later). Every descriptor
// we open is close-on-exec, so that processes started from other threads at the
// same moment never inherit our pipes or sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/causas.h"
#include "platform/error.h"
#include "platform/servicios.h"

extern char** environ;

namespace tvh {

namespace {

using Monotono = std::chrono::steady_clock;

// Where an errno becomes the text a player or the log sees.
[[noreturn]] void falla(const std::string& que, int e = errno) { throw Error(que + ": " + texto_errno(e)); }

std::string texto_segundos(double s) {
  std::ostringstream o;
  o << s;
  return o.str();
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { cierra(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }
  bool abierto() const { return fd_ >= 0; }
  void cierra() { pon(-1); }
  void pon(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A pipe whose read end does not block, so that the loop can drain whatever is
// there and go back to poll.
void abre_tubo(Descriptor& lectura, Descriptor& escritura) {
  int t[2];
  if (::pipe2(t, O_CLOEXEC) != 0) falla("no se pudo crear una tubería");
  lectura.pon(t[0]);
  escritura.pon(t[1]);
  if (::fcntl(t[0], F_SETFL, O_NONBLOCK) != 0) falla("no se pudo configurar una tubería");
}

Monotono::time_point plazo_desde_ahora(double segundos) {
  // Bounded so that an absurd time-out cannot overflow the clock.
  double s = std::clamp(segundos, 0.0, 1e7);
  return Monotono::now() + std::chrono::duration_cast<Monotono::duration>(std::chrono::duration<double>(s));
}

int ms_hasta(Monotono::time_point fin) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(fin - Monotono::now()).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60'000));
}

std::vector<char*> punteros(std::vector<std::string>& textos) {
  std::vector<char*> v;
  v.reserve(textos.size() + 1);
  for (auto& t : textos) v.push_back(t.data());
  v.push_back(nullptr);
  return v;
}

// Reads what the pipe holds now; false at end of file.
bool lee_disponible(int fd, std::string& destino) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      destino.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN: drained for now. Any other error ends the stream like an end of file.
    return errno == EAGAIN;
  }
}

// A started child: ended (with its process group) and reaped if we leave early, so
// neither a failure nor an exception leaves a runaway process or a zombie.
class Hijo {
 public:
  explicit Hijo(pid_t pid) : pid_(pid) {}
  ~Hijo() {
    if (!recogido_) {
      mata();
      espera(0);
    }
  }
  Hijo(const Hijo&) = delete;
  Hijo& operator=(const Hijo&) = delete;
  bool recogido() const { return recogido_; }
  // The exit code, or 128 + the signal that ended it; -1 when unknown.
  int codigo() const {
    if (!conocido_) return -1;
    if (WIFEXITED(estado_)) return WEXITSTATUS(estado_);
    return WIFSIGNALED(estado_) ? 128 + WTERMSIG(estado_) : -1;
  }
  // The child leads its own process group: killing the group also ends whatever it
  // started, which would otherwise keep running and hold our pipes.
  void mata() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  // waitpid with `opciones`; true once the child has been reaped.
  bool espera(int opciones) {
    for (;;) {
      pid_t r = ::waitpid(pid_, &estado_, opciones);
      if (r == pid_) return recogido_ = conocido_ = true;
      if (r == 0) return false;
      if (errno == EINTR) continue;
      // ECHILD: reaped elsewhere (SIGCHLD ignored), the exit code is lost.
      return recogido_ = true;
    }
  }

 private:
  pid_t pid_;
  int estado_ = 0;
  bool recogido_ = false;
  bool conocido_ = false;
};

// Reads environ without a lock, as getenv does: safe unless another thread changes
// the environment meanwhile.
std::vector<std::string> entorno_con(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entorno;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (extra.count(std::string(v.substr(0, v.find('=')))) == 0) entorno.emplace_back(v);
  }
  for (const auto& [nombre, valor] : extra) entorno.push_back(nombre + "=" + valor);
  return entorno;
}

}  // namespace

// --- Sockets ---

std::intptr_t escucha_local(int puerto, bool reutiliza, FalloEscucha* fallo) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) falla("no se pudo crear el socket de escucha");
  auto rechazo = [&](int e) -> std::intptr_t {
    ::close(s);
    if (fallo != nullptr) *fallo = e == EACCES || e == EPERM ? FalloEscucha::prohibido : FalloEscucha::ocupado;
    return -1;
  };
  if (puerto < 0 || puerto > 65535) return rechazo(EINVAL);
  // Linux refuses a second listener on the port even with the option on both
  // sockets: it only admits connections lingering in TIME_WAIT.
  int si = 1;
  if (reutiliza && ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si) != 0) return rechazo(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) return rechazo(errno);
  return s;
}

std::optional<bool> escucha_en(int puerto) {
  if (puerto < 0 || puerto > 65535) return false;
  // "  0: 0100007F:C976 00000000:0000 0A ...": the local address as the kernel
  // keeps it (in network order, printed as a number of this machine), the port in
  // hexadecimal, state 0A a listener. Loopback, every address, and for IPv6 every
  // address or the mapped IPv4 ones (a dual-stack listener takes the IPv4 port too).
  bool leida = false;
  for (const char* tabla : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(tabla);
    if (!f) continue;
    leida = true;
    std::string linea;
    std::getline(f, linea);  // header
    while (std::getline(f, linea)) {
      std::istringstream l(linea);
      std::string n, local, remota, estado;
      if (!(l >> n >> local >> remota >> estado) || estado != "0A") continue;
      const std::size_t dos_puntos = local.rfind(':');
      if (dos_puntos == std::string::npos) continue;
      if (std::strtol(local.c_str() + dos_puntos + 1, nullptr, 16) != puerto) continue;
      const std::string dir = local.substr(0, dos_puntos);
      char bucle[9];
      std::snprintf(bucle, sizeof bucle, "%08X", htonl(INADDR_LOOPBACK));
      if (dir == "00000000" || dir == bucle || dir == std::string(32, '0') ||
          (dir.size() == 32 && dir.compare(0, 16, std::string(16, '0')) == 0 &&
           (dir.compare(16, 8, "FFFF0000") == 0 || dir.compare(16, 8, "0000FFFF") == 0) &&
           (dir.compare(24, 8, "00000000") == 0 || dir.compare(24, 8, bucle) == 0))) {
        return true;
      }
    }
  }
  if (!leida) return std::nullopt;
  return false;
}

namespace {

// Waits until `s` is ready for `eventos` or `fin` passes; a signal does not end
// the wait. false on time-out or failure.
bool espera_socket(int s, short eventos, Monotono::time_point fin) {
  for (;;) {
    pollfd p{s, eventos, 0};
    const int r = ::poll(&p, 1, ms_hasta(fin));
    if (r > 0) return true;
    if ((r < 0 && errno != EINTR) || Monotono::now() >= fin) return false;
  }
}

}  // namespace

void cierra_socket(std::intptr_t s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

bool acepta_y_cierra(std::intptr_t s, double segundos) {
  if (s < 0) return false;
  if (!espera_socket(static_cast<int>(s), POLLIN, plazo_desde_ahora(segundos))) return false;
  int c = ::accept4(static_cast<int>(s), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  // Reset rather than close in order: an orderly close by this side would leave
  // the port itself in TIME_WAIT after this listener is gone.
  linger l{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(c);
  return true;
}

namespace {

// One non-blocking connection attempt to `dir`, waited on for up to `segundos`.
Sondeo intenta_conexion(int familia, int tipo, int protocolo, const sockaddr* dir, socklen_t largo,
                        double segundos) {
  Descriptor s(::socket(familia, tipo | SOCK_NONBLOCK | SOCK_CLOEXEC, protocolo));
  if (!s.abierto()) return Sondeo::no_contesta;
  if (::connect(s.fd(), dir, largo) == 0) return Sondeo::acepta;
  if (errno == ECONNREFUSED) return Sondeo::rechaza;
  // EINTR on a non-blocking connect: the attempt goes on asynchronously.
  if (errno != EINPROGRESS && errno != EINTR) return Sondeo::no_contesta;
  if (!espera_socket(s.fd(), POLLOUT, plazo_desde_ahora(segundos))) return Sondeo::no_contesta;
  int e = 0;
  socklen_t n = sizeof e;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &e, &n) != 0) return Sondeo::no_contesta;
  // A reset after the handshake: a listener took the connection and let it go.
  if (e == 0 || e == ECONNRESET) return Sondeo::acepta;
  return e == ECONNREFUSED ? Sondeo::rechaza : Sondeo::no_contesta;
}

}  // namespace

Sondeo sondea_local(int puerto, double segundos) {
  if (puerto < 0 || puerto > 65535) return Sondeo::rechaza;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return intenta_conexion(AF_INET, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a, segundos);
}

std::intptr_t conecta_local(int puerto, double segundos) {
  if (puerto < 0 || puerto > 65535) return -1;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    bool hecha = false;
    if (errno == EINPROGRESS || errno == EINTR) {
      int e = 0;
      socklen_t n = sizeof e;
      hecha = espera_socket(s, POLLOUT, plazo_desde_ahora(segundos)) &&
              ::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &n) == 0 && e == 0;
    }
    if (!hecha) {
      ::close(s);
      return -1;
    }
  }
  return s;
}

std::intptr_t acepta_local(std::intptr_t s, double segundos) {
  if (s < 0) return -1;
  if (!espera_socket(static_cast<int>(s), POLLIN, plazo_desde_ahora(segundos))) return -1;
  // Non-blocking, as every wait on it is a poll with its own deadline.
  const int c = ::accept4(static_cast<int>(s), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return c < 0 ? -1 : c;
}

bool envia_local(std::intptr_t c, std::string_view datos, double segundos) {
  if (c < 0) return false;
  auto fin = plazo_desde_ahora(segundos);
  while (!datos.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an answer, not a SIGPIPE.
    const ssize_t n = ::send(static_cast<int>(c), datos.data(), datos.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      datos.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!espera_socket(static_cast<int>(c), POLLOUT, fin)) return false;
  }
  return true;
}

std::string recibe_linea(std::intptr_t c, std::size_t maximo, double segundos) {
  std::string r;
  if (c < 0) return r;
  auto fin = plazo_desde_ahora(segundos);
  char buf[256];
  while (r.size() < maximo && r.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(static_cast<int>(c), buf, std::min(sizeof buf, maximo - r.size()), MSG_DONTWAIT);
    if (n > 0) {
      r.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;  // closed
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // reset
    if (!espera_socket(static_cast<int>(c), POLLIN, fin)) break;
  }
  return r;
}

void corta_conexion(std::intptr_t c) {
  if (c < 0) return;
  linger l{1, 0};
  ::setsockopt(static_cast<int>(c), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(static_cast<int>(c));
}

// The table of listeners names no process here (its rows carry a socket's inode),
// and no window needs the foreground handed on.
std::optional<std::uint32_t> proceso_que_escucha(int /*puerto*/) { return std::nullopt; }

bool cede_primer_plano(std::uint32_t /*pid*/) { return true; }

bool conecta_tcp(const std::string& host, int puerto, double segundos) {
  if (puerto < 0 || puerto > 65535) return false;
  addrinfo pista{};
  pista.ai_family = AF_UNSPEC;
  pista.ai_socktype = SOCK_STREAM;
  pista.ai_flags = AI_NUMERICSERV;
  addrinfo* lista = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(puerto).c_str(), &pista, &lista) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guarda(lista, &::freeaddrinfo);
  for (const addrinfo* ai = lista; ai != nullptr; ai = ai->ai_next) {
    if (intenta_conexion(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen, segundos) ==
        Sondeo::acepta) {
      return true;
    }
  }
  return false;
}

// --- Disk ---

std::optional<bool> disco_giratorio(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // The block device of the file system; a partition keeps its disk's queue one
  // level up. Overlay and network file systems have neither: unknown.
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  for (const char* rel : {"/queue/rotational", "/../queue/rotational"}) {
    std::FILE* f = std::fopen((base + rel).c_str(), "r");
    if (f == nullptr) continue;
    const int c = std::fgetc(f);
    std::fclose(f);
    if (c == '0') return false;
    if (c == '1') return true;
  }
  return std::nullopt;
}

std::optional<std::int64_t> espacio_libre(const fs::path& p) {
  std::error_code ec;
  fs::path q = fs::absolute(p, ec);
  if (ec) q = p;
  // The install folder may not exist yet: its nearest existing parent tells the volume.
  for (;;) {
    struct statvfs v {};
    if (::statvfs(q.c_str(), &v) == 0) {
      std::int64_t libre;
      // What an ordinary user may still write: the blocks kept for the superuser
      // are no room for a game.
      if (__builtin_mul_overflow(v.f_bavail, v.f_frsize, &libre)) return INT64_MAX;
      return libre;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || !q.has_relative_path()) return std::nullopt;
    q = q.parent_path();
  }
}

// --- Processes ---

ResultadoProceso ejecuta(const std::string& programa, const std::vector<std::string>& argumentos,
                         const std::map<std::string, std::string>& entorno_extra, double segundos) {
  std::vector<std::string> args{programa};
  args.insert(args.end(), argumentos.begin(), argumentos.end());
  std::vector<std::string> entorno = entorno_con(entorno_extra);
  std::vector<char*> argv = punteros(args), envp = punteros(entorno);

  Descriptor salida_l, salida_e, error_l, error_e;
  abre_tubo(salida_l, salida_e);
  abre_tubo(error_l, error_e);

  posix_spawn_file_actions_t acciones;
  posix_spawnattr_t atributos;
  if (int e = posix_spawn_file_actions_init(&acciones); e != 0) falla("no se pudo ejecutar '" + programa + "'", e);
  if (int e = posix_spawnattr_init(&atributos); e != 0) {
    posix_spawn_file_actions_destroy(&acciones);
    falla("no se pudo ejecutar '" + programa + "'", e);
  }
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&acciones, salida_e.fd(), 1);
  posix_spawn_file_actions_adddup2(&acciones, error_e.fd(), 2);
  // Handles that some library opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&acciones, 3);
  // Own process group, so a time-out ends the whole tree; signals as a fresh
  // process sees them, whatever this thread blocks or this process ignores.
  sigset_t vacio, todas;
  sigemptyset(&vacio);
  sigfillset(&todas);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&atributos, 0);
  posix_spawnattr_setsigmask(&atributos, &vacio);
  posix_spawnattr_setsigdefault(&atributos, &todas);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, programa.c_str(), &acciones, &atributos, argv.data(), envp.data());
  posix_spawnattr_destroy(&atributos);
  posix_spawn_file_actions_destroy(&acciones);
  if (r != 0) falla("no se pudo ejecutar '" + programa + "'", r);
  Hijo hijo(pid);
  salida_e.cierra();
  error_e.cierra();

  // Wakes poll the moment the child ends, even while a grandchild holds the pipes.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the raw call.)
  Descriptor fin_hijo(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto fin = plazo_desde_ahora(segundos);
  ResultadoProceso res;
  for (;;) {
    pollfd p[3];
    nfds_t n = 0;
    if (salida_l.abierto()) p[n++] = {salida_l.fd(), POLLIN, 0};
    if (error_l.abierto()) p[n++] = {error_l.fd(), POLLIN, 0};
    if (!hijo.recogido() && fin_hijo.abierto()) p[n++] = {fin_hijo.fd(), POLLIN, 0};
    if (hijo.recogido() && !salida_l.abierto() && !error_l.abierto()) break;
    // Once the child is gone only what is already in the pipes is taken. Without a
    // pidfd (older kernels) its end is noticed by polling waitpid.
    int espera = hijo.recogido() ? 0 : ms_hasta(fin);
    if (!hijo.recogido() && !fin_hijo.abierto()) espera = std::min(espera, 20);
    int listos = ::poll(p, n, espera);
    if (listos < 0) {
      if (errno == EINTR) continue;
      falla("no se pudo leer la salida de '" + programa + "'");
    }
    if (salida_l.abierto() && !lee_disponible(salida_l.fd(), res.salida)) salida_l.cierra();
    if (error_l.abierto() && !lee_disponible(error_l.fd(), res.error)) error_l.cierra();
    bool ya_recogido = hijo.recogido();
    if (!ya_recogido) hijo.espera(WNOHANG);
    if (ya_recogido && listos == 0) break;  // pipes left open by the child's descendants
    if (!hijo.recogido() && Monotono::now() >= fin) {
      hijo.mata();
      hijo.espera(0);
      throw Error("tiempo agotado ejecutando '" + programa + "' (" + texto_segundos(segundos) +
                  " s); se detuvo");
    }
  }
  res.codigo = hijo.codigo();
  return res;
}

namespace {

// What the detached grandchild reports back when it cannot start.
struct Fallo {
  int etapa;
  int error;
};
enum Etapa : int { kSesion = 1, kBifurca, kCarpeta, kEntrada, kPrograma };

// Only async-signal-safe calls from here on: the fork copied a threaded process.
[[noreturn]] void informa_y_sale(int fd, int etapa, int error) {
  Fallo f{etapa, error};
  ssize_t escrito = ::write(fd, &f, sizeof f);
  (void)escrito;
  ::_exit(127);
}

[[noreturn]] void nieto(int informe, const char* carpeta, char* const* argv) {
  if (*carpeta != '\0' && ::chdir(carpeta) != 0) informa_y_sale(informe, kCarpeta, errno);
  int nulo = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nulo < 0) informa_y_sale(informe, kEntrada, errno);
  if (nulo == 0) {
    ::fcntl(0, F_SETFD, 0);
  } else {
    if (::dup2(nulo, 0) < 0) informa_y_sale(informe, kEntrada, errno);
    ::close(nulo);
  }
  struct sigaction defecto {};
  defecto.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &defecto, nullptr);
  sigset_t vacio;
  sigemptyset(&vacio);
  ::sigprocmask(SIG_SETMASK, &vacio, nullptr);
  // Handles some library opened without close-on-exec must not reach the game.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(argv[0], argv);
  informa_y_sale(informe, kPrograma, errno);
}

// A started program we keep a hold on; it is never ended by going out of scope.
class ProcesoVigilado : public Proceso {
 public:
  explicit ProcesoVigilado(pid_t pid) : pid_(pid) {}
  ~ProcesoVigilado() override {
    if (!codigo_) termino();
  }
  std::optional<int> termino() override {
    if (codigo_) return codigo_;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) codigo_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) codigo_ = -1;  // reaped elsewhere: ended, status lost
    return codigo_;
  }
  void mata() override {
    if (codigo_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    codigo_ = 128 + SIGKILL;
  }

 private:
  pid_t pid_;
  std::optional<int> codigo_;
};

// Starts the program in a session of its own; `doble` adds a fork in between, so
// that init adopts it and no zombie is left to reap. The pid of the program when
// it is our own child (`doble` false).
pid_t inicia(const fs::path& programa, const std::vector<std::string>& argumentos, const fs::path& carpeta,
             bool doble) {
  // Resolved here: after the change of folder a relative path would mean another file.
  std::error_code ec;
  fs::path absoluto = fs::absolute(programa, ec);
  if (ec) absoluto = programa;
  std::vector<std::string> args{absoluto.string()};
  args.insert(args.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv = punteros(args);
  const std::string dir = carpeta.string();
  const std::string nombre = "'" + programa.string() + "'";

  int t[2];
  if (::pipe2(t, O_CLOEXEC) != 0) falla("no se pudo iniciar " + nombre);
  Descriptor informe_l(t[0]), informe_e(t[1]);
  pid_t hijo = ::fork();
  if (hijo < 0) falla("no se pudo iniciar " + nombre);
  if (hijo == 0) {
    if (::setsid() < 0) informa_y_sale(informe_e.fd(), kSesion, errno);
    if (doble) {
      pid_t n = ::fork();
      if (n < 0) informa_y_sale(informe_e.fd(), kBifurca, errno);
      if (n > 0) ::_exit(0);
    }
    nieto(informe_e.fd(), dir.c_str(), argv.data());
  }
  informe_e.cierra();
  // End of file without a report: exec succeeded and closed the pipe.
  Fallo f{};
  ssize_t leido;
  do {
    leido = ::read(informe_l.fd(), &f, sizeof f);
  } while (leido < 0 && errno == EINTR);
  int st = 0;
  if (doble || leido == static_cast<ssize_t>(sizeof f)) {
    // The intermediate child ends at once, the failed one has ended: reaped.
    while (::waitpid(hijo, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (leido == static_cast<ssize_t>(sizeof f)) {
    switch (f.etapa) {
      case kCarpeta: falla("no se pudo entrar en la carpeta '" + dir + "' para iniciar " + nombre, f.error);
      default: falla("no se pudo iniciar " + nombre, f.error);
    }
  }
  if (doble && (!WIFEXITED(st) || WEXITSTATUS(st) != 0)) throw Error("no se pudo iniciar " + nombre);
  return hijo;
}

}  // namespace

void lanza_separado(const fs::path& programa, const std::vector<std::string>& argumentos, const fs::path& carpeta) {
  inicia(programa, argumentos, carpeta, true);
}

std::unique_ptr<Proceso> lanza_vigilado(const fs::path& programa, const std::vector<std::string>& argumentos,
                                        const fs::path& carpeta) {
  return std::make_unique<ProcesoVigilado>(inicia(programa, argumentos, carpeta, false));
}

[[noreturn]] void termina_ya(int codigo) { std::_Exit(codigo); }

// Nothing to declare: X11 and Wayland toolkits scale by themselves, and only the
// Windows build has a per-process DPI awareness.
void declara_dpi() {}

// The desktops' inhibitors need a session bus connection held for the whole job;
// Linux is not where players install the game.
bool mantiene_despierto(bool) { return true; }

}  // namespace tvh
