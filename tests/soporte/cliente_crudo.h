// A bare TCP client on 127.0.0.1, to test the test server byte by byte. One
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tvh::prueba {

class ClienteCrudo {
 public:
  // Connects to 127.0.0.1:`puerto`, from the local port `puerto_local` when it is
  // not 0; throws std::runtime_error when it cannot.
  explicit ClienteCrudo(int puerto, int puerto_local = 0);
  ~ClienteCrudo();
  ClienteCrudo(const ClienteCrudo&) = delete;
  ClienteCrudo& operator=(const ClienteCrudo&) = delete;

  void envia(const std::string& datos);
  // What arrives within `plazo` ("" when nothing did); returns at the first bytes.
  std::string recibe(std::chrono::milliseconds plazo);
  // The server ended the connection (end of stream or reset).
  bool cerrado() const { return cerrado_; }
  // Ends the connection from this side first and waits (up to `plazo`) for the
  // server's end, so that this side's address stays in TIME_WAIT.
  void cierra_primero(std::chrono::milliseconds plazo);
  // Ends the connection with a reset: nothing of it stays on either side.
  void corta();

 private:
  static constexpr std::uintptr_t kCerrado = ~std::uintptr_t{0};
  std::uintptr_t s_;
  bool cerrado_ = false;
};

}  // namespace tvh::prueba
