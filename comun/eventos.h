// The one channel from background threads to the window: a FIFO of events.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tvh {

class Manifest;  // engine/manifest.h

// One struct per kind, with its fields by name. `nombre` is the kind as the log
// calls it.
namespace ev {

// The manifest as read (shared, never copied) and the address it came from.
struct Manifest {
  static constexpr const char* nombre = "manifest";
  std::shared_ptr<const tvh::Manifest> manifest;
  std::string url;
};
// No source gave a usable manifest: the last failure, and whether some source was
// a busy server, with its Retry-After when it sent one.
struct ManifestError {
  static constexpr const char* nombre = "manifest_error";
  std::string texto;
  // A source answered "come back later" (a busy server or a refused connection).
  bool servidor_ocupado = false;
  std::string retry_after;
  // Every such answer was a refused connection: the server is down, not busy.
  bool sin_conexion = false;
};
struct Servidor {
  static constexpr const char* nombre = "servidor";
  bool en_linea = false;
  std::string host;
};
// Bytes of the launcher's new build received so far, of `total` (0 when the
// server did not say).
struct BajaLanzador {
  static constexpr const char* nombre = "baja_lanzador";
  std::int64_t hecho = 0;
  std::int64_t total = 0;
};
// A new build is beside the running one, checked, ready to take its place.
struct Reemplazarse {
  static constexpr const char* nombre = "reemplazarse";
  std::filesystem::path exe;
  std::filesystem::path nueva;
};
struct AutoupdateFallo {
  static constexpr const char* nombre = "autoupdate_fallo";
};
struct Relanzado {
  static constexpr const char* nombre = "relanzado";
};
// The new build, waited for to the end, ended with this status.
struct RelanzoFin {
  static constexpr const char* nombre = "relanzo_fin";
  int codigo = 0;
};
// The new build at `ruta` did not start; why.
struct RelanzoFallido {
  static constexpr const char* nombre = "relanzo_fallido";
  std::filesystem::path ruta;
  std::string motivo;
};
struct Verifica {
  static constexpr const char* nombre = "verifica";
  std::int64_t hecho = 0, total = 0;
  double segundos = 0;
};
// A file of the manifest is being fetched (its path as the manifest writes it).
struct Fichero {
  static constexpr const char* nombre = "fichero";
  std::string ruta;
};
struct Descarga {
  static constexpr const char* nombre = "descarga";
  std::int64_t hecho = 0, total = 0;
  double velocidad = 0;  // bytes per second received and kept over the last few seconds
};
// Nothing arrives and the workers wait, for about this long: for a busy server,
// or, with `sin_conexion`, for one that refuses connections ("Sin conexión").
struct ServidorOcupado {
  static constexpr const char* nombre = "servidor_ocupado";
  std::int64_t segundos = 0;
  bool sin_conexion = false;
};
// What stood in a listed file's way at `ruta` was moved to `destino`, both
// relative to the install folder: the player must be told where it went.
struct Apartado {
  static constexpr const char* nombre = "apartado";
  std::string ruta;
  std::string destino;
};
// A check's outcome: the entries to fetch, by index in the manifest.
struct Comprobado {
  static constexpr const char* nombre = "comprobado";
  std::vector<std::uint32_t> faltan;
  bool completo = false;
  // The most a download of `faltan` would fetch, as the check could tell
  // (`Motor::a_traer`); -1 when unknown.
  std::int64_t a_traer = -1;
};
struct Descargado {
  static constexpr const char* nombre = "descargado";
};
// The disk returned a read error for a file of the manifest (its path as the
// manifest writes it), which is fetched again.
struct ErrorLectura {
  static constexpr const char* nombre = "error_lectura";
  std::string ruta;
};
struct Pausado {
  static constexpr const char* nombre = "pausado";
};
// A job failed; one line of text.
struct Error {
  static constexpr const char* nombre = "error";
  std::string texto;
};
struct WowOk {
  static constexpr const char* nombre = "wow_ok";
};
struct WowFallo {
  static constexpr const char* nombre = "wow_fallo";
  std::string texto;
};
// Another start of the launcher asked for this one's window (the lock's thread).
struct OtroArranque {
  static constexpr const char* nombre = "otro_arranque";
};

}  // namespace ev

// A kind the window has no handler for does not compile (`Lanzador::atiende`).
using Evento = std::variant<ev::Manifest, ev::ManifestError, ev::Servidor, ev::BajaLanzador, ev::Reemplazarse,
                            ev::AutoupdateFallo,
                            ev::Relanzado, ev::RelanzoFin, ev::RelanzoFallido, ev::Verifica, ev::Fichero,
                            ev::Descarga, ev::ServidorOcupado, ev::Apartado, ev::Comprobado, ev::Descargado,
                            ev::ErrorLectura, ev::Pausado, ev::Error, ev::WowOk, ev::WowFallo, ev::OtroArranque>;

// The kind's name, for the log.
const char* nombre(const Evento& e);

// One callable out of several lambdas, for std::visit.
template <class... F>
struct Sobrecarga : F... {
  using F::operator()...;
};
template <class... F>
Sobrecarga(F...) -> Sobrecarga<F...>;

// Thread-safe, unbounded. Any thread posts; only the GUI thread takes. A loop that
// sleeps until there is something to take gives `al_poner` its wake.
class ColaEventos {
 public:
  void pon(Evento e);
  // `despierta` runs after each post, on the posting thread, under the queue's
  // lock (so that once this returns, no post is still waking an old one): it
  // must be short and take no lock a taker holds. None stops the waking.
  void al_poner(std::function<void()> despierta);
  // Takes the head without waiting; none when the queue is empty.
  std::optional<Evento> toma();
  // Takes everything queued now, in posting order, under one lock.
  std::deque<Evento> toma_todos();

 private:
  std::mutex m_;
  std::deque<Evento> cola_;
  std::function<void()> despierta_;
};

}  // namespace tvh
