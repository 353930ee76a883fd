// One GET, whole or for a byte range, read with live progress; the stores a
// range comes from, moved mid-way when another would bring it much sooner.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "engine/motor.h"
#include "engine/por_hilo.h"
#include "platform/error.h"
#include "platform/md5.h"
#include "platform/md5_par.h"

namespace tvh {

namespace {
constexpr std::int64_t kLectura = 262144;
// Small enough that the bytes just received are still in the processor's cache
// when they are hashed and written.
constexpr std::int64_t kPieza = 1048576;
// A store's speed is judged from this much of a request's waiting, and looked at
// again this often.
constexpr double kObservaMinimo = 1;
constexpr double kMedida = 0.5;
// Waits for the speed limit look at the pause flag this often.
constexpr double kPasoLimite = 0.1;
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
    char* piezas = bufer_del_hilo(UsoBufer::resumen, static_cast<std::int64_t>(kPiezasEnVuelo) * kPieza);
    for (std::size_t i = 0; i < kPiezasEnVuelo; ++i) libres_.push_back(piezas + i * static_cast<std::size_t>(kPieza));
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

// Both digests of a piece on the receiving thread.
void resume_aqui(Md5Valor& a, Md5Valor* b, const char* p, std::size_t n) {
  if (b != nullptr) {
    actualiza_par(a, *b, p, n);
  } else {
    a.actualiza(p, n);
  }
}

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
  conexion_vuelve();
  if (rango && r->estado() != 206) throw Error("el servidor de descargas no acepta Range");
  return r;
}

void Motor::conexion_vuelve() {
  if (esperan_conexion_.load() == 0 && sin_conexion_hasta_.load() == 0) return;
  std::lock_guard<std::mutex> g(m_vuelta_);
  sin_conexion_hasta_ = 0;
  vuelta_->da();
  vuelta_ = std::make_shared<Aviso>();
}

bool Motor::espera_conexion(double segundos) {
  ++esperan_conexion_;
  struct Baja {
    std::atomic<int>& n;
    ~Baja() { --n; }
  } baja{esperan_conexion_};
  std::shared_ptr<Aviso> vuelta;
  {
    std::lock_guard<std::mutex> g(m_vuelta_);
    vuelta = vuelta_;
  }
  for (double resto = segundos; resto > 0; resto -= 1) {
    if (parar_.puesta()) throw Pausado();
    if (reloj().espera(*vuelta, std::min(1.0, resto))) return true;
  }
  return false;
}

void Motor::frena(std::int64_t n) {
  if (!limite_) return;
  double turno = 0;
  for (double s = limite_->toma(n, reloj().ahora(), turno); s > 0; s = limite_->falta(turno, reloj().ahora())) {
    if (parar_.puesta()) throw Pausado();
    reloj().duerme(std::min(s, kPasoLimite));
  }
}

std::size_t Motor::lee_red(RespuestaHttp& r, char* destino, std::size_t n, std::int64_t& cuenta, double* espera) {
  if (parar_.puesta()) throw Pausado();
  if (limite_) n = limite_->pieza(n);
  const double antes = espera != nullptr ? reloj().ahora() : 0;
  const std::size_t leido = r.lee(destino, n);
  if (espera != nullptr) *espera += reloj().ahora() - antes;
  if (leido == 0) throw Error("conexion cortada");
  const auto k = static_cast<std::int64_t>(leido);
  cuenta += k;
  hechos_ += k;
  bajados_ += k;
  guardados_ += k;
  frena(k);
  return leido;
}

std::string Motor::trae(const Entrada& e, Fichero& f, std::int64_t desde, std::int64_t n, bool rango,
                        std::int64_t& cuenta, std::size_t& fuente, Md5Valor* tambien, VigiaEscritura* vigia) {
  // With one store there is nothing to choose or move to.
  const bool varias = fuentes_.cuantas() > 1 && fuentes_.en_todas(e);
  fuente = varias ? fuentes_.elige() : 0;
  struct Suelta {
    Fuentes* f;
    const std::size_t& i;
    ~Suelta() {
      if (f != nullptr) f->suelta(i);
    }
  } suelta{varias ? &fuentes_ : nullptr, fuente};

  Md5Valor resumen;
  std::optional<ResumenAparte> aparte;
  if (n >= kMinimoAparte) {
    try {
      aparte.emplace(resumen, tambien);
    } catch (const std::system_error&) {
      // No thread to be had: hashed here, as small bodies are.
    }
  }
  // A file whose chunks are objects of their own: these bytes lie in one chunk,
  // asked for in its object (whole when they are the whole chunk, so that a cache
  // keeps it as any object).
  std::optional<std::size_t> objeto;
  std::int64_t inicio = 0, largo_objeto = e.tam;
  if (Fuentes::por_trozos(e) && trozo_ > 0) {
    const auto k = static_cast<std::size_t>(desde / trozo_);
    inicio = static_cast<std::int64_t>(k) * trozo_;
    largo_objeto = std::min(trozo_, e.tam - inicio);
    if (k < e.trozos.size() && desde + n <= inicio + largo_objeto) {
      objeto = k;
    } else {
      inicio = 0;
      largo_objeto = e.tam;
    }
  }
  std::int64_t hecho = 0;
  for (bool por_rango = rango;; por_rango = true) {
    const double pide = reloj().ahora();
    std::optional<std::pair<std::int64_t, std::int64_t>> pedido;
    if (por_rango) pedido = std::make_pair(desde - inicio + hecho, desde - inicio + n - 1);
    if (objeto && hecho == 0 && desde == inicio && n == largo_objeto) pedido.reset();
    std::unique_ptr<RespuestaHttp> r =
        peticion(objeto ? fuentes_.url_trozo(fuente, e, *objeto) : fuentes_.url(fuente, e), pedido);
    if (varias) fuentes_.contesta(fuente, reloj().ahora() - pide);
    // This request's bytes and seconds spent waiting for them; what the store was
    // told of them and when its rest was last weighed.
    std::int64_t bytes = 0, bytes_dichos = 0;
    double espera = 0, espera_dicha = 0, mirado = 0;
    std::optional<std::size_t> otra;
    while (hecho < n && !otra) {
      const std::int64_t quiero = std::min(kPieza, n - hecho);
      char* buf = aparte ? aparte->libre() : bufer_del_hilo(UsoBufer::transferencia, quiero);
      std::int64_t tengo = 0;
      while (tengo < quiero) {
        const auto k = static_cast<std::int64_t>(lee_red(
            *r, buf + tengo, static_cast<std::size_t>(std::min(kLectura, quiero - tengo)), cuenta,
            varias ? &espera : nullptr));
        tengo += k;
        bytes += k;
        if (!varias) continue;
        if (espera - espera_dicha >= kMedida) {
          fuentes_.mide(fuente, bytes - bytes_dichos, espera - espera_dicha);
          bytes_dichos = bytes;
          espera_dicha = espera;
        }
        if (espera >= kObservaMinimo && espera - mirado >= kMedida) {
          mirado = espera;
          otra = fuentes_.mejor_que(fuente, n - hecho - tengo, static_cast<double>(bytes) / espera);
          if (otra) break;
        }
      }
      if (vigia != nullptr) vigia->antes_de_escribir();
      f.escribe_en(desde + hecho, buf, static_cast<std::size_t>(tengo));
      if (vigia != nullptr) vigia->tras_escribir();
      if (aparte) {
        aparte->entrega(buf, static_cast<std::size_t>(tengo));
      } else {
        resume_aqui(resumen, tambien, buf, static_cast<std::size_t>(tengo));
      }
      hecho += tengo;
    }
    if (varias && bytes > bytes_dichos) fuentes_.mide(fuente, bytes - bytes_dichos, espera - espera_dicha);
    if (!otra) {
      if (aparte) aparte->espera();
      return resumen.hex();
    }
    r.reset();
    log_(std::string(e.ruta) + ": " + bonito(static_cast<double>(bytes) / espera) + "/s en " +
         url_sin_credenciales(fuentes_.base(fuente)) + "; los " + bonito(static_cast<double>(n - hecho)) +
         " que faltan se piden a " + url_sin_credenciales(fuentes_.base(*otra)));
    fuentes_.pasa(fuente, *otra);
    fuente = *otra;
  }
}

void Motor::deshaz(std::int64_t& cuenta) {
  hechos_ -= cuenta;
  guardados_ -= cuenta;
  cuenta = 0;
}

}  // namespace tvh
