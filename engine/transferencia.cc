// One GET, whole or for a byte range, read with live progress.
#include <condition_variable>
#include <deque>
#include <optional>
#include <vector>
#include <mutex>
#include <system_error>
#include <thread>

#include "comun/ajustes.h"
#include "engine/motor.h"
#include "platform/error.h"
#include "platform/md5.h"

namespace tvh {

namespace {
constexpr std::int64_t kLectura = 262144;
// Small enough that the bytes just received are still in the processor's cache
// when they are hashed and written.
constexpr std::int64_t kPieza = 1048576;
// Pieces received and not yet hashed, at most: memory per worker stays at a few MiB.
constexpr std::size_t kPiezasEnVuelo = 4;
// Below this a body is hashed on the receiving thread: a thread costs more.
constexpr std::int64_t kMinimoAparte = 4 * kPieza;

// The digests of what a transfer receives, computed on a thread of their own, so
// that reading from the network and writing to the disk go on meanwhile on
// another core. The pieces come back to the receiving thread once hashed.
class ResumenAparte {
 public:
  ResumenAparte(Md5Valor& a, Md5Valor* b) : a_(a), b_(b) {
    thread_local std::unique_ptr<char[]> piezas;
    if (!piezas) piezas.reset(new char[kPiezasEnVuelo * static_cast<std::size_t>(kPieza)]);
    for (std::size_t i = 0; i < kPiezasEnVuelo; ++i) libres_.push_back(piezas.get() + i * static_cast<std::size_t>(kPieza));
    hilo_ = std::thread([this] { resume(); });  // std::system_error when the system gives none
  }
  ~ResumenAparte() {
    {
      std::lock_guard<std::mutex> g(m_);
      fin_ = true;
    }
    cv_.notify_all();
    if (hilo_.joinable()) hilo_.join();
  }
  ResumenAparte(const ResumenAparte&) = delete;
  ResumenAparte& operator=(const ResumenAparte&) = delete;

  char* libre() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return !libres_.empty(); });
    char* p = libres_.back();
    libres_.pop_back();
    return p;
  }
  void entrega(char* p, std::size_t n) {
    {
      std::lock_guard<std::mutex> g(m_);
      cola_.emplace_back(p, n);
    }
    cv_.notify_all();
  }
  // Every piece handed over is hashed.
  void espera() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return cola_.empty() && libres_.size() == kPiezasEnVuelo; });
  }

 private:
  void resume() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      cv_.wait(g, [&] { return fin_ || !cola_.empty(); });
      if (cola_.empty()) return;
      auto [p, n] = cola_.front();
      cola_.pop_front();
      g.unlock();
      if (b_ != nullptr) {
        actualiza_par(a_, *b_, p, n);
      } else {
        a_.actualiza(p, n);
      }
      g.lock();
      libres_.push_back(p);
      cv_.notify_all();
    }
  }

  Md5Valor& a_;
  Md5Valor* const b_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<char*, std::size_t>> cola_;
  std::vector<char*> libres_;
  bool fin_ = false;
  std::thread hilo_;
};
}  // namespace

std::unique_ptr<RespuestaHttp> Motor::peticion(const std::string& u,
                                                std::optional<std::pair<std::int64_t, std::int64_t>> rango) {
  PeticionHttp p;
  p.url = u;
  p.tiempo_max = tiempo_max_;
  p.ventana_lenta = ventana_lenta_;
  p.ventana_caudal = ventana_caudal_;
  p.cabeceras.emplace_back("User-Agent", std::string(USER_AGENT));
  if (rango) {
    p.cabeceras.emplace_back("Range",
                             "bytes=" + std::to_string(rango->first) + "-" + std::to_string(rango->second));
  }
  std::unique_ptr<RespuestaHttp> r = http_->get(p);
  if (rango && r->estado() != 206) throw Error("el servidor de descargas no acepta Range");
  return r;
}

std::span<const char> Motor::lee(RespuestaHttp& r, std::int64_t n, std::int64_t& cuenta) {
  if (n <= 0) return {};
  // One buffer per thread, grown to the largest read and never filled with zeros
  // first: allocating and clearing 64 MiB per chunk cost more than hashing it.
  thread_local std::unique_ptr<char[]> buf;
  thread_local std::int64_t capacidad = 0;
  if (n > capacidad) {
    buf.reset();
    buf.reset(new char[static_cast<std::size_t>(n)]);
    capacidad = n;
  }
  lee_en(r, buf.get(), n, cuenta);
  return {buf.get(), static_cast<std::size_t>(n)};
}

void Motor::lee_en(RespuestaHttp& r, char* destino, std::int64_t n, std::int64_t& cuenta) {
  std::int64_t tengo = 0;
  while (tengo < n) {
    if (parar_.puesta()) throw Pausado();
    std::size_t leido = r.lee(destino + tengo, static_cast<std::size_t>(std::min(kLectura, n - tengo)));
    if (leido == 0) throw Error("conexion cortada");
    auto k = static_cast<std::int64_t>(leido);
    tengo += k;
    cuenta += k;
    hechos_ += k;
    bajados_ += k;
  }
}

std::string Motor::recibe(RespuestaHttp& r, Fichero& f, std::int64_t desde, std::int64_t n,
                          std::int64_t& cuenta, Md5Valor* tambien) {
  Md5Valor resumen;
  std::optional<ResumenAparte> aparte;
  if (n >= kMinimoAparte) {
    try {
      aparte.emplace(resumen, tambien);
    } catch (const std::system_error&) {
      // No thread to be had: hashed here, as small bodies are.
    }
  }
  if (aparte) {
    for (std::int64_t hecho = 0; hecho < n;) {
      char* p = aparte->libre();
      const std::int64_t k = std::min(kPieza, n - hecho);
      lee_en(r, p, k, cuenta);
      f.escribe_en(desde + hecho, p, static_cast<std::size_t>(k));
      aparte->entrega(p, static_cast<std::size_t>(k));
      hecho += k;
    }
    aparte->espera();
    return resumen.hex();
  }
  for (std::int64_t hecho = 0; hecho < n;) {
    std::span<const char> datos = lee(r, std::min(kPieza, n - hecho), cuenta);
    if (tambien != nullptr) {
      actualiza_par(resumen, *tambien, datos.data(), datos.size());
    } else {
      resumen.actualiza(datos.data(), datos.size());
    }
    f.escribe_en(desde + hecho, datos.data(), datos.size());
    hecho += static_cast<std::int64_t>(datos.size());
  }
  return resumen.hex();
}

void Motor::deshaz(std::int64_t& cuenta) {
  hechos_ -= cuenta;
  cuenta = 0;
}

}  // namespace tvh
