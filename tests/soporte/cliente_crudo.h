// A bare TCP client on 127.0.0.1, to test the test server byte by byte. One
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tvh::prueba {

class ClienteCrudo {
 public:
  // Connects to 127.0.0.1:`puerto`; throws std::runtime_error when it cannot.
  explicit ClienteCrudo(int puerto);
  ~ClienteCrudo();
  ClienteCrudo(const ClienteCrudo&) = delete;
  ClienteCrudo& operator=(const ClienteCrudo&) = delete;

  void envia(const std::string& datos);
  // What arrives within `plazo` ("" when nothing did); returns at the first bytes.
  std::string recibe(std::chrono::milliseconds plazo);
  // The server ended the connection (end of stream or reset).
  bool cerrado() const { return cerrado_; }

 private:
  std::uintptr_t s_;
  bool cerrado_ = false;
};

}  // namespace tvh::prueba
