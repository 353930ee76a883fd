// The test server's transport on plain Winsock (Windows): HTTP/1.1 without TLS,
// one thread per connection, keep-alive honoured. Sockets are non-blocking and
// every wait is a short select(), so stopping never waits on a client.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

#include "tests/soporte/servidor_prueba_comun.h"

namespace tvh::prueba {

namespace {

using Cronometro = std::chrono::steady_clock;

// Bounds how long any thread takes to notice that the server stops.
constexpr long kPasoUs = 20'000;
// Once this many connections are open the accept thread stops accepting, and further clients wait
// in the listen backlog until recoge() frees a slot.
constexpr std::size_t kMaxConexiones = 64;
constexpr std::size_t kMaxCabeceras = 64 * 1024;
// An idle keep-alive connection is closed after this.
constexpr auto kInactividadMax = std::chrono::seconds(5);
// A client may pause reading this long without being dropped.
constexpr auto kEscrituraMax = std::chrono::seconds(10);

// Winsock keeps one last-error code per thread and a later call may overwrite it, so this must be
// built right after the failing call. The constructor of TransporteWinsock keeps to that: the code
// is read before its catch block runs closesocket().
std::runtime_error error_winsock(const std::string& que) {
  return std::runtime_error("servidor de prueba: " + que + " (error de Winsock " +
                            std::to_string(WSAGetLastError()) + ")");
}

// Pairs one WSAStartup with one WSACleanup. Winsock counts startups per process, so a copy of this
// object would clean up twice for a single startup; that is why copying is deleted.
class Winsock {
 public:
  Winsock() {
    WSADATA datos;
    if (WSAStartup(MAKEWORD(2, 2), &datos) != 0) throw std::runtime_error("servidor de prueba: WSAStartup falló");
  }
  ~Winsock() { WSACleanup(); }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
};

// Waits up to one step for `s` to be readable (or writable); >0 ready, 0 not yet, <0 error.
int espera(SOCKET s, bool escritura) {
  // select() overwrites the set with the sockets it found ready, so the set is built anew on each
  // call. Windows ignores the first argument, hence the 0.
  fd_set conjunto;
  FD_ZERO(&conjunto);
  FD_SET(s, &conjunto);
  timeval paso{0, kPasoUs};
  return select(0, escritura ? nullptr : &conjunto, escritura ? &conjunto : nullptr, nullptr, &paso);
}

bool no_bloqueante(SOCKET s) {
  u_long si = 1;
  return ioctlsocket(s, FIONBIO, &si) == 0;
}

std::string minusculas(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char above 0x7F can be negative.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string recorta(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  // The backward search cannot fail, since a non-blank character was just found. For " \tab " the
  // first is at 2 and the last at 3, which gives length 2.
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path ('+' stays '+', as in a path it is no space).
std::string decodifica(const std::string& s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string and be hexadecimal, otherwise the '%' is copied as it
    // stands. "%41" gives 4 * 16 + 1 = 65, an 'A', while "a%4" and "%4G" come out unchanged.
    if (s[i] == '%' && i + 2 < s.size() && valor_hex(s[i + 1]) >= 0 && valor_hex(s[i + 2]) >= 0) {
      r += static_cast<char>(valor_hex(s[i + 1]) * 16 + valor_hex(s[i + 2]));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

const char* razon(int estado) {
  switch (estado) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Estado";
  }
}

struct Peticion {
  std::string metodo, destino, version;
  std::map<std::string, std::string> cabeceras;  // names in lower case

  // `nombre` must be given in lower case, as the keys are stored that way. A missing header and an
  // empty one both give "".
  std::string cabecera(const std::string& nombre) const {
    auto it = cabeceras.find(nombre);
    return it == cabeceras.end() ? "" : it->second;
  }
};

// The two failures are treated differently by sirve(): `cerrada` ends the connection without an
// answer, `mala` is answered with 400 first.
enum class Lectura { lista, cerrada, mala };

// One client connection, served on its own thread.
class Conexion {
 public:
  Conexion(EstadoServidor& estado, SOCKET s) : estado_(estado), s_(s) {}

  // Answers requests in turn until the client, an error or the stopping server ends the
  // connection. The socket is only shut down here, not closed: the handle belongs to the Hilo
  // entry, which closes it after joining this thread.
  void sirve() {
    for (;;) {
      Peticion p;
      const Lectura l = lee_peticion(p);
      if (l == Lectura::cerrada) break;
      if (l == Lectura::mala) {
        // After a malformed request the start of the next one is unknown, so the connection cannot
        // be reused.
        responde_texto(400, "petición mal formada\n", false, false);
        break;
      }
      const bool cabeza = p.metodo == "HEAD";
      if (p.metodo != "GET" && !cabeza) {
        responde_texto(405, "solo GET y HEAD\n", false, false);
        break;
      }
      const std::string conexion = minusculas(p.cabecera("connection"));
      // HTTP/1.1 connections persist unless the client says "close"; HTTP/1.0 ones end unless it
      // asks for "keep-alive". A substring search is used because the header may list several
      // options.
      const bool mantener = p.version == "HTTP/1.1" ? conexion.find("close") == std::string::npos
                                                    : conexion.find("keep-alive") != std::string::npos;
      auto ruta = ruta_de(p.destino);
      if (!ruta) {
        responde_texto(400, "destino mal formado\n", false, false);
        break;
      }
      Respuesta r = estado_.atiende(*ruta, p.cabecera("range"), p.cabecera("user-agent"));
      // The stop may have come while atiende() was working, so it is checked again before anything
      // is sent.
      if (estado_.parando) break;
      if (!responde(r, cabeza, mantener) || !mantener) break;
    }
    // FIN after the last byte: the client reads what was sent, then the end. Not
    // SD_RECEIVE: with unread input Windows would reset and drop bytes in flight.
    shutdown(s_, SD_SEND);
  }

 private:
  // The request's path without the leading '/', percent-decoded, without query.
  static std::optional<std::string> ruta_de(std::string destino) {
    for (const char* esquema : {"http://", "https://"}) {
      if (minusculas(destino).rfind(esquema, 0) == 0) {
        const auto barra = destino.find('/', std::string(esquema).size());
        destino = barra == std::string::npos ? "/" : destino.substr(barra);
      }
    }
    // The query is cut before decoding, so an encoded "%3F" stays part of the path instead of
    // starting a query.
    destino = destino.substr(0, destino.find_first_of("?#"));
    if (destino.empty() || destino[0] != '/') return std::nullopt;
    return decodifica(destino.substr(1));
  }

  // Reads more bytes into entrada_; false when the connection ended, the server
  // stops or the client stayed silent too long.
  bool recibe_mas() {
    // The clock starts afresh on each call, so the limit applies to silence between reads and not
    // to the duration of a whole request.
    const auto inicio = Cronometro::now();
    for (;;) {
      if (estado_.parando) return false;
      const int listo = espera(s_, false);
      if (listo < 0) return false;
      if (listo == 0) {
        if (Cronometro::now() - inicio > kInactividadMax) return false;
        continue;
      }
      char buf[16384];
      const int n = recv(s_, buf, sizeof buf, 0);
      if (n > 0) {
        entrada_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      // 0 means the client closed its side. WSAEWOULDBLOCK can follow a positive select(), and
      // then the wait simply goes on.
      if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
    }
  }

  Lectura lee_peticion(Peticion& p) {
    std::size_t fin;
    // Bytes left from the previous read are searched first, so pipelined requests are served
    // without waiting for the socket. The size is checked before each read, which lets the buffer
    // pass the limit by at most one 16384-byte read.
    while ((fin = entrada_.find("\r\n\r\n")) == std::string::npos) {
      if (entrada_.size() > kMaxCabeceras) return Lectura::mala;
      if (!recibe_mas()) return Lectura::cerrada;
    }
    // The CRLF of the last header line is kept, so every line in `cabeza` has a terminator and the
    // searches below always find one. For "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" `fin` is 24: 26
    // bytes are kept and 28 are removed from entrada_.
    const std::string cabeza = entrada_.substr(0, fin + 2);
    entrada_.erase(0, fin + 4);

    std::size_t pos = cabeza.find("\r\n");
    const std::string linea = cabeza.substr(0, pos);
    // Splitting at the first and last space leaves inner spaces in the target: "GET /a b HTTP/1.1"
    // gives "/a b". With a single space both positions coincide and the request is rejected.
    const auto e1 = linea.find(' '), e2 = linea.rfind(' ');
    if (e1 == std::string::npos || e2 == e1) return Lectura::mala;
    p.metodo = linea.substr(0, e1);
    p.destino = linea.substr(e1 + 1, e2 - e1 - 1);
    p.version = linea.substr(e2 + 1);
    if (p.version != "HTTP/1.1" && p.version != "HTTP/1.0") return Lectura::mala;
    for (pos += 2; pos < cabeza.size();) {
      const auto fin_linea = cabeza.find("\r\n", pos);
      const std::string l = cabeza.substr(pos, fin_linea - pos);
      pos = fin_linea + 2;
      const auto dos_puntos = l.find(':');
      if (dos_puntos == std::string::npos) return Lectura::mala;
      // A repeated header replaces the earlier value.
      p.cabeceras[minusculas(recorta(l.substr(0, dos_puntos)))] = recorta(l.substr(dos_puntos + 1));
    }

    // A request body is not expected, but is skipped so the next request parses.
    if (!p.cabecera("transfer-encoding").empty()) return Lectura::mala;
    if (const std::string largo = p.cabecera("content-length"); !largo.empty()) {
      // Digits only and at most 12 of them, so stoll can neither throw nor overflow.
      if (largo.find_first_not_of("0123456789") != std::string::npos || largo.size() > 12) return Lectura::mala;
      auto resto = static_cast<std::size_t>(std::stoll(largo));
      while (entrada_.size() < resto) {
        // Whole buffers are discarded until the rest of the body is in entrada_. With a body of 10
        // and 4 bytes buffered, 6 remain; if 9 then arrive, 6 are erased and 3 stay as the start
        // of the next request.
        resto -= entrada_.size();
        entrada_.clear();
        if (!recibe_mas()) return Lectura::cerrada;
      }
      entrada_.erase(0, resto);
    }
    return Lectura::lista;
  }

  bool envia(const char* datos, std::size_t n) {
    // Renewed whenever bytes go out, so a slow client may take any total time as long as it keeps
    // reading.
    auto ultimo_avance = Cronometro::now();
    while (n > 0) {
      if (estado_.parando) return false;
      // send() takes an int length, so each call is capped at 1 MiB.
      const int enviado = send(s_, datos, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
      if (enviado > 0) {
        datos += enviado;
        n -= static_cast<std::size_t>(enviado);
        ultimo_avance = Cronometro::now();
        continue;
      }
      if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
      if (espera(s_, true) < 0 || Cronometro::now() - ultimo_avance > kEscrituraMax) return false;
    }
    return true;
  }

  std::string cabecera_respuesta(int estado, const std::vector<std::pair<std::string, std::string>>& extra,
                                 const std::string& tipo, std::int64_t longitud, bool mantener) {
    std::string h = "HTTP/1.1 " + std::to_string(estado) + " " + razon(estado) + "\r\n";
    for (const auto& [nombre, valor] : extra) h += nombre + ": " + valor + "\r\n";
    h += "Content-Type: " + tipo + "\r\n";
    // For HEAD this is still the length a GET would send, although no body follows.
    h += "Content-Length: " + std::to_string(longitud) + "\r\n";
    h += mantener ? "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n" : "Connection: close\r\n";
    return h + "\r\n";
  }

  bool responde_texto(int estado, const std::string& texto, bool cabeza, bool mantener) {
    std::string todo = cabecera_respuesta(estado, {}, "text/plain", static_cast<std::int64_t>(texto.size()), mantener);
    if (!cabeza) todo += texto;
    return envia(todo.data(), todo.size());
  }

  // False when the connection must end (body cut short, client gone, stopping).
  bool responde(const Respuesta& r, bool cabeza, bool mantener) {
    std::string h = cabecera_respuesta(r.estado, r.cabeceras, r.tipo, r.longitud(), mantener);
    if (!r.de_fichero) {
      if (!cabeza) h += r.texto;
      return envia(h.data(), h.size());
    }
    if (!envia(h.data(), h.size())) return false;
    if (cabeza) return true;
    Cuerpo cuerpo(estado_, r);
    std::vector<char> pieza;
    for (std::int64_t pos = 0; pos < r.longitud();) {
      // The header has already promised the full length, so a failure here cannot become an error
      // answer; returning false closes the connection and the client sees a short body.
      if (!cuerpo.pieza(pos, static_cast<std::size_t>(r.longitud() - pos), pieza)) return false;
      if (!envia(pieza.data(), pieza.size())) return false;
      const auto n = static_cast<std::int64_t>(pieza.size());
      // Counts body bytes of files only, and only after the whole piece has been handed to the
      // socket.
      estado_.servidos += n;
      pos += n;
    }
    return true;
  }

  EstadoServidor& estado_;
  SOCKET s_;
  std::string entrada_;  // received bytes not yet parsed
};

class TransporteWinsock : public Transporte {
 public:
  explicit TransporteWinsock(EstadoServidor& estado) : estado_(estado) {
    // Listens on loopback with port 0, which makes the system choose a free port; getsockname()
    // then tells which. The accept thread starts last, when the socket is already listening and
    // non-blocking.
    escucha_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (escucha_ == INVALID_SOCKET) throw error_winsock("no se pudo crear el socket");
    try {
      sockaddr_in dir{};
      dir.sin_family = AF_INET;
      dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      dir.sin_port = 0;
      if (bind(escucha_, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0)
        throw error_winsock("no se pudo abrir un puerto");
      int largo = sizeof dir;
      if (getsockname(escucha_, reinterpret_cast<sockaddr*>(&dir), &largo) != 0)
        throw error_winsock("no se conoce el puerto");
      puerto_ = ntohs(dir.sin_port);
      if (listen(escucha_, SOMAXCONN) != 0 || !no_bloqueante(escucha_))
        throw error_winsock("no se pudo escuchar");
      aceptador_ = std::thread([this] { acepta(); });
    } catch (...) {
      closesocket(escucha_);
      throw;
    }
  }

  ~TransporteWinsock() override {
    // The flag goes first, as the threads end only by seeing it. Once the accept thread is joined
    // nobody else changes hilos_, and each connection's socket is closed after its thread is
    // joined, so no thread can use a handle that Windows has reused.
    estado_.parando = true;
    aceptador_.join();
    closesocket(escucha_);
    for (Hilo& h : hilos_) {
      h.hilo.join();
      closesocket(h.s);
    }
  }

  int puerto() const override { return puerto_; }

 private:
  // Owns the socket and the thread of one connection. The thread sets `hecho` as its last act, so
  // joining after it is true hardly waits.
  struct Hilo {
    SOCKET s;
    std::shared_ptr<std::atomic<bool>> hecho;
    std::thread hilo;
  };

  // Joins finished connection threads; only the accept thread touches hilos_ until
  // the destructor has joined it.
  void recoge() {
    for (auto it = hilos_.begin(); it != hilos_.end();) {
      if (!*it->hecho) {
        ++it;
        continue;
      }
      it->hilo.join();
      closesocket(it->s);
      it = hilos_.erase(it);
    }
  }

  void acepta() {
    while (!estado_.parando) {
      recoge();
      if (hilos_.size() >= kMaxConexiones) {
        std::this_thread::sleep_for(std::chrono::microseconds(kPasoUs));
        continue;
      }
      // Also returns after one step without clients, which brings the loop back to the stop flag
      // and to recoge().
      if (espera(escucha_, false) <= 0) continue;
      SOCKET s = accept(escucha_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      BOOL sin_retraso = TRUE;
      // Headers and file bodies go out in separate sends; without this, Nagle's algorithm could
      // hold back a small one until the client acknowledges the previous one.
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&sin_retraso), sizeof sin_retraso);
      if (!no_bloqueante(s)) {
        closesocket(s);
        continue;
      }
      auto hecho = std::make_shared<std::atomic<bool>>(false);
      hilos_.push_back({s, hecho, std::thread([this, s, hecho] {
                          // An exception leaving a thread's function would terminate the whole
                          // test program.
                          try {
                            Conexion(estado_, s).sirve();
                          } catch (...) {
                            shutdown(s, SD_SEND);
                          }
                          *hecho = true;
                        })});
    }
  }

  // Declared first, so Winsock is started before the constructor creates the socket and cleaned up
  // after the destructor has closed everything.
  Winsock winsock_;
  EstadoServidor& estado_;
  SOCKET escucha_ = INVALID_SOCKET;
  int puerto_ = 0;
  std::list<Hilo> hilos_;
  std::thread aceptador_;
};

}  // namespace

std::unique_ptr<Transporte> abre_transporte(EstadoServidor& estado, const Certificados* certificados) {
  // Refuses certificates outright instead of serving plain HTTP to a test that expects TLS.
  if (certificados) throw std::runtime_error("el servidor de prueba no sirve HTTPS en Windows");
  return std::make_unique<TransporteWinsock>(estado);
}

}  // namespace tvh::prueba
