// What every HTTP backend shares.
#include "platform/http.h"

#include <charconv>
#include <chrono>

#include "platform/error.h"

namespace tvh {

namespace {

std::string segundos(double s) {
  char num[32];
  auto fin = std::to_chars(num, num + sizeof num, s).ptr;
  return std::string(num, fin);
}

// Bytes counted over windows of waiting time.
struct Ventana {
  std::chrono::duration<double> largo;
  std::chrono::duration<double> esperado{};
  double recibido = 0;
};

// Only the time spent inside the backend's reads counts: a caller that is slow to
// come back for more (hashing, a busy disk) is not the server's fault.
class RespuestaVigilada final : public RespuestaHttp {
 public:
  RespuestaVigilada(std::unique_ptr<RespuestaHttp> r, const PeticionHttp& p)
      : r_(std::move(r)),
        parada_{std::chrono::duration<double>(p.ventana_lenta)},
        caudal_{std::chrono::duration<double>(p.ventana_caudal)},
        caudal_minimo_(p.caudal_minimo) {}

  int estado() const override { return r_->estado(); }

  std::size_t lee(void* destino, std::size_t n) override {
    auto antes = std::chrono::steady_clock::now();
    std::size_t leido = r_->lee(destino, n);
    const auto espera = std::chrono::steady_clock::now() - antes;
    if (leido == 0) return 0;
    for (Ventana* v : {&parada_, &caudal_}) {
      v->esperado += espera;
      v->recibido += static_cast<double>(leido);
    }
    if (parada_.esperado >= parada_.largo) {
      if (parada_.recibido < kMinimoEnVentana) {
        throw Error("conexión casi detenida: menos de 1 KiB en " + segundos(parada_.largo.count()) + " s");
      }
      parada_.esperado = {};
      parada_.recibido = 0;
    }
    if (caudal_.esperado >= caudal_.largo) {
      if (caudal_.recibido < caudal_minimo_ * caudal_.esperado.count()) {
        throw Error("conexión demasiado lenta: menos de " + segundos(caudal_minimo_ / 1024) + " KiB/s durante " +
                    segundos(caudal_.largo.count()) + " s");
      }
      caudal_.esperado = {};
      caudal_.recibido = 0;
    }
    return leido;
  }

 private:
  std::unique_ptr<RespuestaHttp> r_;
  Ventana parada_;
  Ventana caudal_;
  double caudal_minimo_;
};

}  // namespace

std::unique_ptr<RespuestaHttp> vigila_lentitud(std::unique_ptr<RespuestaHttp> r, const PeticionHttp& peticion) {
  return std::make_unique<RespuestaVigilada>(std::move(r), peticion);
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
