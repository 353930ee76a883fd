// One GET, whole or for a byte range, read with live progress.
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
  std::int64_t tengo = 0;
  while (tengo < n) {
    if (parar_.puesta()) throw Pausado();
    std::size_t leido = r.lee(buf.get() + tengo, static_cast<std::size_t>(std::min(kLectura, n - tengo)));
    if (leido == 0) throw Error("conexion cortada");
    auto k = static_cast<std::int64_t>(leido);
    tengo += k;
    cuenta += k;
    hechos_ += k;
    bajados_ += k;
  }
  return {buf.get(), static_cast<std::size_t>(n)};
}

std::string Motor::recibe(RespuestaHttp& r, Fichero& f, std::int64_t desde, std::int64_t n,
                          std::int64_t& cuenta, Md5* tambien, VigiaEscritura* vigia) {
  Md5 resumen;
  for (std::int64_t hecho = 0; hecho < n;) {
    std::span<const char> datos = lee(r, std::min(kPieza, n - hecho), cuenta);
    resumen.actualiza(datos.data(), datos.size());
    if (tambien != nullptr) tambien->actualiza(datos.data(), datos.size());
    if (vigia != nullptr) vigia->antes_de_escribir();
    f.escribe_en(desde + hecho, datos.data(), datos.size());
    if (vigia != nullptr) vigia->tras_escribir();
    hecho += static_cast<std::int64_t>(datos.size());
  }
  return resumen.hex();
}

void Motor::deshaz(std::int64_t& cuenta) {
  hechos_ -= cuenta;
  cuenta = 0;
}

}  // namespace tvh
