// A real loopback HTTP(S) file server for tests. Serves the files under a folder
// with byte ranges, records every request it saw, counts the body bytes it sent,
// and can inject faults per path. Any thread may call it. Destroying it ends
// stalls at once (an idle keep-alive connection may hold it up to a second).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tvh::prueba {

namespace fs = std::filesystem;

struct PeticionVista {
  std::string ruta;   // request path without the leading '/', percent-decoded
  std::string range;  // the Range header as sent, "" when absent
  std::string user_agent;
};

struct Certificados {
  fs::path ca;     // PEM of the test authority (trusted only by the tests)
  fs::path cert;   // PEM of the server certificate for 127.0.0.1, localhost and tienda.prueba
  fs::path clave;  // PEM of its private key
};
// Makes a test authority and a server certificate signed by it in `carpeta`
// (Linux only: it runs the openssl tool).
Certificados genera_certificados(const fs::path& carpeta);

class ServidorPrueba {
 public:
  // Plain HTTP on 127.0.0.1 and a free port, serving `raiz`.
  explicit ServidorPrueba(fs::path raiz);
  // HTTPS with the given certificate. Linux only: on Windows it throws
  // std::runtime_error.
  ServidorPrueba(fs::path raiz, const Certificados& certificados);
  ~ServidorPrueba();
  ServidorPrueba(const ServidorPrueba&) = delete;
  ServidorPrueba& operator=(const ServidorPrueba&) = delete;

  int puerto() const;
  // "http://127.0.0.1:<puerto>/" followed by `rel` (or https://localhost:<puerto>/).
  std::string url(const std::string& rel = "") const;

  std::vector<PeticionVista> peticiones() const;
  // Requests seen for one path.
  std::vector<PeticionVista> peticiones_de(const std::string& rel) const;
  void olvida_peticiones();
  // Body bytes actually written to clients, over all requests.
  std::int64_t bytes_servidos() const;

  // Faults. Each applies to the next `veces` requests of that path (-1: all of
  // them) and is then spent. `rel` is the path without the leading '/'.
  // The body ends (connection closed) after `k` bytes of the response body.
  void corta_en(const std::string& rel, std::int64_t k, int veces = -1);
  // Range is ignored: 200 with the whole file.
  void ignora_range(const std::string& rel, int veces = -1);
  // Bytes [desde, hasta) of the file are sent altered.
  void corrompe(const std::string& rel, std::int64_t desde, std::int64_t hasta, int veces = -1);
  // Answers this status with a short body instead of the file, with a
  // Retry-After header when `retry_after` is not empty.
  void responde_estado(const std::string& rel, int estado, int veces = -1, const std::string& retry_after = "");
  // A server shedding load: of every `de_cada` requests to any path, all but the
  // last get 503 with `Retry-After: retry_after` (none when empty); 0 ends it.
  void sobrecarga(int de_cada, const std::string& retry_after = "");
  // Answers 302 with Location: `destino` (an absolute address or a path starting with '/').
  void redirige(const std::string& rel, const std::string& destino, int veces = -1);
  // After `tras_bytes` bytes of the body, sends nothing for `ms` milliseconds
  // (then goes on). tras_bytes = -1 stalls before the status line.
  void estanca(const std::string& rel, std::int64_t tras_bytes, int ms, int veces = -1);
  // As `estanca`, but the response waits for the test's next `suelta()`: the test
  // acts while the transfer is known to be in flight, however slow the machine.
  void retiene(const std::string& rel, std::int64_t tras_bytes, int veces = -1);
  // Responses waiting in a `retiene` that no `suelta()` has reached yet.
  int retenidas() const;
  // Lets go every response of a request that came before this call, waiting now
  // or once it gets there; requests that come later wait again while the fault
  // lasts (`limpia_fallos()` first ends that).
  void suelta();
  // Sends bodies in pieces of at most this many bytes (0: the server's default).
  void trocea(std::size_t bytes);
  // Sends every body from now on at about this many bytes a second (0: at full
  // speed), as an overloaded mirror does.
  void limita_caudal(std::int64_t bytes_por_segundo);
  void limpia_fallos();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvh::prueba
