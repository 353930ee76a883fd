// What the test server does apart from moving bytes: fault bookkeeping, the
// answer each request gets, and the body pieces. The transports (cpp-httplib on
// Linux, plain Winsock on Windows) only parse requests and write what this decides.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/soporte/servidor_prueba.h"

namespace tvh::prueba {

enum class TipoFallo { corte, ignora_range, corrupcion, estado, redireccion, estancamiento };

struct Fallo {
  TipoFallo tipo = TipoFallo::corte;
  int veces = -1;  // -1: every request
  std::int64_t a = 0, b = 0;
  int estado = 0;
  int ms = 0;
  std::string destino{};
  std::string retry_after{};
};

// What the faults in force make of one request.
struct Plan {
  bool ignora_range = false;
  std::optional<int> estado;
  std::string retry_after;  // sent with `estado` when not empty
  std::optional<std::string> destino;
  std::int64_t corte = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> corruptos;  // file offsets [a, b)
  std::vector<std::pair<std::int64_t, int>> esperas;             // (body offset, ms; -1: held)
  std::uint64_t vez = 0;  // the releases given before the request came
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `tamano` bytes; the
// result is [desde, hasta), or nullopt when it cannot be satisfied.
std::optional<std::pair<std::int64_t, std::int64_t>> interpreta_range(const std::string& valor,
                                                                      std::int64_t tamano);

// The answer to one request. Either a short text, or bytes [desde, hasta) of a file.
struct Respuesta {
  int estado = 200;
  std::vector<std::pair<std::string, std::string>> cabeceras;  // beyond type and length
  std::string tipo = "text/plain";
  std::string texto;
  bool de_fichero = false;
  fs::path fichero;
  std::int64_t desde = 0, hasta = 0;
  Plan plan;

  std::int64_t longitud() const { return de_fichero ? hasta - desde : static_cast<std::int64_t>(texto.size()); }
};

// State shared by the server's threads. Any thread may call it.
struct EstadoServidor {
  fs::path raiz;
  std::atomic<bool> parando{false};
  std::atomic<std::int64_t> servidos{0};
  std::atomic<std::size_t> trozo{0};
  // Bytes a second each body is sent at (0: as fast as it goes).
  std::atomic<std::int64_t> caudal{0};
  // Overload: of every `de_cada` requests, all but one get 503 (0: off).
  std::atomic<int> de_cada{0};
  std::atomic<std::int64_t> llegadas{0};
  // Responses held until the test lets them go: how many times it has, and how
  // many wait by the release count their request came in under (under m_retenidas).
  std::mutex m_retenidas;
  std::condition_variable cv_retenidas;
  std::uint64_t sueltas = 0;
  std::map<std::uint64_t, int> retenidas;
  std::string retry_sobrecarga;  // under m

  mutable std::mutex m;
  std::vector<PeticionVista> vistas;
  std::map<std::string, std::vector<Fallo>> fallos;

  void anade(const std::string& rel, Fallo f);
  // Takes one use of every fault in force for `rel`.
  Plan toma_plan(const std::string& rel);
  // Sleeps in small steps so that stopping the server never waits for a stall;
  // a negative `ms` waits for the first release after the request came (`vez`).
  void duerme(int ms, std::uint64_t vez);
  // Holds waiting that no release has reached yet.
  int cuantas_retenidas();
  void suelta();
  // Records the request, takes its plan, waits out the stalls before the status
  // line and decides the answer.
  Respuesta atiende(const std::string& rel, const std::string& range, const std::string& agente);
};

// Produces the body of a file answer piece by piece, applying cut, stalls,
// corruption and the piece size; one per response.
class Cuerpo {
 public:
  Cuerpo(EstadoServidor& estado, const Respuesta& respuesta);
  // Next piece at body offset `pos` of at most `maximo` bytes into `pieza`; false
  // when the body must end here (cut, server stopping, file unreadable).
  bool pieza(std::int64_t pos, std::size_t maximo, std::vector<char>& pieza);

 private:
  EstadoServidor& estado_;
  std::ifstream f_;
  std::int64_t desde_;
  Plan plan_;
  std::size_t siguiente_espera_ = 0;
  // When the first piece went, for a body sent at a set speed.
  std::optional<std::chrono::steady_clock::time_point> inicio_;
};

// A running transport; destroying it stops serving and joins its threads.
class Transporte {
 public:
  virtual ~Transporte() = default;
  virtual int puerto() const = 0;
};

// Defined by each transport file. Throws std::runtime_error when it cannot serve.
std::unique_ptr<Transporte> abre_transporte(EstadoServidor& estado, const Certificados* certificados);

}  // namespace tvh::prueba
