// What every HTTP backend shares.
#include "platform/http.h"

#include <charconv>
#include <chrono>

#include "platform/error.h"

namespace tvh {

namespace {

// Only the time spent inside the backend's reads counts: a caller that is slow to
// come back for more (hashing, a busy disk) is not the server's fault.
class RespuestaVigilada final : public RespuestaHttp {
 public:
  RespuestaVigilada(std::unique_ptr<RespuestaHttp> r, double ventana)
      : r_(std::move(r)), ventana_(std::chrono::duration<double>(ventana)) {}

  int estado() const override { return r_->estado(); }

  std::size_t lee(void* destino, std::size_t n) override {
    auto antes = std::chrono::steady_clock::now();
    std::size_t leido = r_->lee(destino, n);
    esperado_ += std::chrono::steady_clock::now() - antes;
    recibido_ += leido;
    if (leido > 0 && esperado_ >= ventana_) {
      if (recibido_ < kMinimoEnVentana) {
        char num[32];
        auto fin = std::to_chars(num, num + sizeof num, ventana_.count()).ptr;
        throw Error("conexión casi detenida: menos de 1 KiB en " + std::string(num, fin) + " s");
      }
      esperado_ = {};
      recibido_ = 0;
    }
    return leido;
  }

 private:
  std::unique_ptr<RespuestaHttp> r_;
  std::chrono::duration<double> ventana_;
  std::chrono::duration<double> esperado_{};
  std::size_t recibido_ = 0;
};

}  // namespace

std::unique_ptr<RespuestaHttp> vigila_lentitud(std::unique_ptr<RespuestaHttp> r, double ventana_lenta) {
  return std::make_unique<RespuestaVigilada>(std::move(r), ventana_lenta);
}

std::string lee_todo(RespuestaHttp& r, std::size_t maximo) {
  std::string cuerpo;
  char buf[65536];
  for (std::size_t n; (n = r.lee(buf, sizeof buf)) > 0;) {
    if (cuerpo.size() + n > maximo) {
      throw Error("respuesta demasiado grande (más de " + std::to_string(maximo >> 20) + " MiB)");
    }
    cuerpo.append(buf, n);
  }
  return cuerpo;
}

}  // namespace tvh
