/*
 * Connects a blocking TCP socket to the loopback address in the constructor and then moves raw
 * bytes over it. The descriptor lives in s_, where kCerrado marks one already closed, so the
 * destructor leaves it alone. The server's end is noticed only by reading: recibe sets cerrado_,
 * and cierra_primero calls it in a loop to find out.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <stdexcept>

#include "tests/soporte/cliente_crudo.h"

namespace tvh::prueba {

namespace {

sockaddr_in bucle_local(int puerto) {
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
  return dir;
}

}  // namespace

ClienteCrudo::ClienteCrudo(int puerto, int puerto_local) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) throw std::runtime_error("cliente crudo: socket falló");
  if (puerto_local != 0) {
    sockaddr_in local = bucle_local(puerto_local);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(s);
      throw std::runtime_error("cliente crudo: no se pudo usar el puerto local " + std::to_string(puerto_local));
    }
  }
  sockaddr_in dir = bucle_local(puerto);
  if (::connect(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    ::close(s);
    throw std::runtime_error("cliente crudo: no conecta");
  }
  s_ = static_cast<std::uintptr_t>(s);
}

ClienteCrudo::~ClienteCrudo() {
  if (s_ != kCerrado) ::close(static_cast<int>(s_));
}

void ClienteCrudo::cierra_primero(std::chrono::milliseconds plazo) {
  ::shutdown(static_cast<int>(s_), SHUT_WR);
  // Each read waits at most 50 ms, so the loop can overrun the deadline by about one such wait.
  // Bytes that arrive meanwhile are discarded.
  const auto fin = std::chrono::steady_clock::now() + plazo;
  while (!cerrado_ && std::chrono::steady_clock::now() < fin) recibe(std::chrono::milliseconds(50));
  ::close(static_cast<int>(s_));
  s_ = kCerrado;
}

void ClienteCrudo::corta() {
  // Linger on with zero seconds makes close send a reset instead of the normal ending.
  linger l{1, 0};
  ::setsockopt(static_cast<int>(s_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(static_cast<int>(s_));
  s_ = kCerrado;
}

void ClienteCrudo::envia(const std::string& datos) {
  for (std::size_t hecho = 0; hecho < datos.size();) {
    // MSG_NOSIGNAL makes a send to an ended connection return an error, thrown below, instead of
    // raising SIGPIPE, which would kill the test process by default.
    const auto n = ::send(static_cast<int>(s_), datos.data() + hecho, datos.size() - hecho, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cliente crudo: send falló");
    hecho += static_cast<std::size_t>(n);
  }
}

std::string ClienteCrudo::recibe(std::chrono::milliseconds plazo) {
  if (cerrado_) return "";
  pollfd p{static_cast<int>(s_), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(plazo.count())) <= 0) return "";
  char buf[65536];
  const auto n = ::recv(static_cast<int>(s_), buf, sizeof buf, 0);
  if (n <= 0) {
    cerrado_ = true;
    return "";
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tvh::prueba
