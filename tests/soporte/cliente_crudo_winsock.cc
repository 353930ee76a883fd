/*
 * Does the same work through Winsock, which must be started before the first socket call. Each
 * object pairs one WSAStartup with one WSACleanup; Winsock counts them, so several clients can
 * live at once. A constructor that throws gets no destructor call, so its failure paths undo the
 * startup themselves. As long as the object lives, s_ holds the socket or kCerrado, and recibe
 * records the server's end in cerrado_.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>

#include "tests/soporte/cliente_crudo.h"

namespace tvh::prueba {

namespace {

sockaddr_in bucle_local(int puerto) {
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dir.sin_port = htons(static_cast<u_short>(puerto));
  return dir;
}

}  // namespace

ClienteCrudo::ClienteCrudo(int puerto, int puerto_local) {
  WSADATA datos;
  if (WSAStartup(MAKEWORD(2, 2), &datos) != 0) throw std::runtime_error("cliente crudo: WSAStartup falló");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // A failed socket call skips the bind and is reported by the connect check below, which also
  // does the cleanup.
  if (s != INVALID_SOCKET && puerto_local != 0) {
    sockaddr_in local = bucle_local(puerto_local);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      closesocket(s);
      WSACleanup();
      throw std::runtime_error("cliente crudo: no se pudo usar el puerto local " + std::to_string(puerto_local));
    }
  }
  sockaddr_in dir = bucle_local(puerto);
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    throw std::runtime_error("cliente crudo: no conecta");
  }
  s_ = s;
}

ClienteCrudo::~ClienteCrudo() {
  if (s_ != kCerrado) closesocket(static_cast<SOCKET>(s_));
  // Runs even when cierra_primero or corta already closed the socket, because the startup count
  // belongs to the object and not to the connection.
  WSACleanup();
}

void ClienteCrudo::cierra_primero(std::chrono::milliseconds plazo) {
  ::shutdown(static_cast<SOCKET>(s_), SD_SEND);
  const auto fin = std::chrono::steady_clock::now() + plazo;
  while (!cerrado_ && std::chrono::steady_clock::now() < fin) recibe(std::chrono::milliseconds(50));
  closesocket(static_cast<SOCKET>(s_));
  s_ = kCerrado;
}

void ClienteCrudo::corta() {
  linger l{1, 0};
  ::setsockopt(static_cast<SOCKET>(s_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  closesocket(static_cast<SOCKET>(s_));
  s_ = kCerrado;
}

void ClienteCrudo::envia(const std::string& datos) {
  for (std::size_t hecho = 0; hecho < datos.size();) {
    const int n = ::send(static_cast<SOCKET>(s_), datos.data() + hecho, static_cast<int>(datos.size() - hecho), 0);
    if (n <= 0) throw std::runtime_error("cliente crudo: send falló");
    hecho += static_cast<std::size_t>(n);
  }
}

std::string ClienteCrudo::recibe(std::chrono::milliseconds plazo) {
  if (cerrado_) return "";
  fd_set conjunto;
  FD_ZERO(&conjunto);
  FD_SET(static_cast<SOCKET>(s_), &conjunto);
  // timeval wants whole seconds and the remaining microseconds apart: 1500 ms is 1500000 us, which
  // gives 1 and 500000.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(plazo).count();
  timeval t{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  // Winsock ignores the first argument of select. Zero means the time ran out, which leaves
  // cerrado_ unchanged.
  if (select(0, &conjunto, nullptr, nullptr, &t) <= 0) return "";
  char buf[65536];
  const int n = ::recv(static_cast<SOCKET>(s_), buf, sizeof buf, 0);
  if (n <= 0) {
    cerrado_ = true;
    return "";
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tvh::prueba
