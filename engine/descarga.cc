// One file into the install folder: whole, or chunk by chunk with resume.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "app/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"

namespace tvh {

namespace {

constexpr int kIntentosEntero = 5;
constexpr int kIntentosTrozo = 6;
constexpr int kIntentosRenombre = 20;
constexpr double kEsperaRenombre = 0.25;

double espera_tras(int k) { return std::min(30.0, std::ldexp(1.0, k)); }

fs::path con_sufijo(const fs::path& p, const char* sufijo) {
  fs::path r = p;
  r += sufijo;
  return r;
}

std::vector<std::string> trozos_de(const Json& e) {
  std::vector<std::string> t;
  auto it = e.find("chunks");
  if (it == e.end() || !it->is_array()) return t;
  for (const Json& d : *it) t.push_back(d.is_string() ? d.get<std::string>() : d.dump());
  return t;
}

std::set<std::int64_t> lee_estado(const fs::path& estado) {
  std::set<std::int64_t> buenos;
  try {
    Json j = Json::parse(lee_fichero(estado));
    if (!j.is_array()) return {};
    for (const Json& i : j) {
      if (!i.is_number_integer()) return {};
      buenos.insert(i.get<std::int64_t>());
    }
  } catch (...) {
    return {};
  }
  return buenos;
}

void escribe_estado(const fs::path& estado, const std::set<std::int64_t>& buenos) {
  std::string s = "[";
  for (std::int64_t i : buenos) {
    if (s.size() > 1) s += ',';
    s += std::to_string(i);
  }
  s += ']';
  escribe_atomico(estado, con_sufijo(estado, ".tmp"), s);
}

}  // namespace

void Motor::descarga(const Json& e) {
  const std::string& rel = texto_de(e, "path");
  fs::path dest = ruta_segura(raiz, rel);
  crea_carpetas(dest.parent_path());
  fs::path part = con_sufijo(dest, ".part");
  if (trozos_de(e).empty()) {
    descarga_entera(e, dest, part);
  } else {
    descarga_por_trozos(e, dest, part, con_sufijo(dest, ".part.json"));
  }
}

void Motor::descarga_entera(const Json& e, const fs::path& dest, const fs::path& part) {
  const std::string& rel = texto_de(e, "path");
  const std::int64_t tam = entero_de(e, "size");
  const std::string& md5 = texto_de(e, "md5");
  for (int k = 0; k < kIntentosEntero; ++k) {
    std::int64_t cuenta = 0;
    try {
      std::span<const char> datos;
      {
        std::unique_ptr<RespuestaHttp> r = _peticion(url(e));
        datos = _lee(*r, tam, cuenta);
      }
      if (md5_hex(datos.data(), datos.size()) != md5) throw Error("md5 incorrecto");
      escribe_fichero(part, std::string_view(datos.data(), datos.size()));
      reemplaza(part, dest);
      apunta_cache(rel, dest, md5);
      return;
    } catch (const Pausado&) {
      _deshaz(cuenta);
      throw;
    } catch (const std::exception& ex) {
      _deshaz(cuenta);
      log(rel + ": intento " + std::to_string(k + 1) + ": " + texto_fallo(ex));
      reloj().duerme(espera_tras(k));
    }
  }
  throw Error("no se pudo descargar " + rel);
}

void Motor::descarga_por_trozos(const Json& e, const fs::path& dest, const fs::path& part,
                                const fs::path& estado) {
  const std::string& rel = texto_de(e, "path");
  const std::int64_t tam = entero_de(e, "size");
  const std::vector<std::string> trozos = trozos_de(e);
  const auto n_trozos = static_cast<std::int64_t>(trozos.size());
  std::set<std::int64_t> buenos;

  // 1. What can be kept: an interrupted download, or the chunks of a complete
  //    file that are still good.
  if (es_fichero(part) && es_fichero(estado)) {
    buenos = lee_estado(estado);
  } else if (es_fichero(dest) && atributos(dest).tam == tam) {
    reemplaza(dest, part);
    Fichero f(part, Fichero::Modo::leer);
    std::unique_ptr<char[]> buf(new char[262144]);
    for (std::int64_t i = 0; i < n_trozos; ++i) {
      if (parar.puesta()) throw Pausado();
      Md5 md5;
      for (std::int64_t resto = chunk; resto > 0;) {
        std::size_t n = f.lee(buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(resto, 262144)));
        if (n == 0) break;
        md5.actualiza(buf.get(), n);
        resto -= static_cast<std::int64_t>(n);
      }
      if (md5.hex() == trozos[static_cast<std::size_t>(i)]) buenos.insert(i);
    }
    f.cierra();
    escribe_estado(estado, buenos);
  }

  // 2. The file being built always has its final length.
  if (!es_fichero(part)) {
    Fichero f(part, Fichero::Modo::crear);
    f.fija_longitud(tam);
    f.cierra();
  }

  // 3. Kept chunks count as progress at once, not as received bytes.
  for (std::int64_t i : buenos) {
    hechos += std::max<std::int64_t>(0, std::min(chunk, tam - i * chunk));
  }

  // 4. The missing chunks.
  Fichero f(part, Fichero::Modo::leer_escribir);
  const std::string direccion = url(e);
  for (std::int64_t i = 0; i < n_trozos; ++i) {
    if (buenos.count(i) != 0) continue;
    const std::int64_t ini = i * chunk;
    const std::int64_t fin = std::min(tam, ini + chunk) - 1;
    for (int k = 0; k < kIntentosTrozo; ++k) {
      std::int64_t cuenta = 0;
      try {
        std::span<const char> datos;
        {
          std::unique_ptr<RespuestaHttp> r = _peticion(direccion, std::make_pair(ini, fin));
          datos = _lee(*r, fin - ini + 1, cuenta);
        }
        if (md5_hex(datos.data(), datos.size()) != trozos[static_cast<std::size_t>(i)]) {
          throw Error("md5 incorrecto en el trozo " + std::to_string(i));
        }
        f.escribe_en(ini, datos.data(), datos.size());
        f.vuelca();
        // The side file may only name chunks whose bytes are on the device: a
        // resume trusts it without hashing again.
        f.confirma();
        buenos.insert(i);
        escribe_estado(estado, buenos);
        break;
      } catch (const Pausado&) {
        _deshaz(cuenta);
        throw;
      } catch (const std::exception& ex) {
        _deshaz(cuenta);
        log(rel + " trozo " + std::to_string(i) + ": intento " + std::to_string(k + 1) + ": " + texto_fallo(ex));
        if (k == kIntentosTrozo - 1) {
          throw Error("no se pudo descargar " + rel + " (" + texto_fallo(ex) + ")");
        }
        reloj().duerme(espera_tras(k));
      }
    }
  }

  // 5. One commit for the whole file (cheap: every chunk is already on disk).
  try {
    f.confirma();
  } catch (const Error&) {
  }
  f.cierra();

  // 6. Into place. A scanner or the game may hold the target for a moment.
  for (int intento = 1;; ++intento) {
    try {
      reemplaza(part, dest);
      break;
    } catch (const ErrorAcceso&) {
      if (intento == kIntentosRenombre) throw;
      reloj().duerme(kEsperaRenombre);
    }
  }
  borra(estado);
  apunta_cache(rel, dest, texto_de(e, "md5"));
}

}  // namespace tvh
