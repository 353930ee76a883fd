// One file into the install folder: whole, or chunk by chunk with resume.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "engine/trozos.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"

namespace tvh {

namespace {

constexpr int kIntentosEntero = 5;
constexpr int kIntentosTrozo = 6;

double espera_tras(int k) { return std::min(30.0, std::ldexp(1.0, k)); }

fs::path con_sufijo(const fs::path& p, const char* sufijo) {
  fs::path r = p;
  r += sufijo;
  return r;
}

void borra_sin_error(const fs::path& p) {
  try {
    borra(p);
  } catch (const Error&) {
  }
}

void escribe_estado(const fs::path& estado, const EstadoTrozos& contenido) {
  escribe_atomico(estado, con_sufijo(estado, ".tmp"), texto_estado_trozos(contenido));
}

}  // namespace

void Motor::descarga(const Json& e) {
  const std::string& rel = texto_de(e, "path");
  fs::path dest = ruta_segura(raiz, rel);
  const std::int64_t tam = entero_de(e, "size");
  // Checked before anything is created or requested: a list that does not cover
  // the file exactly can never give the manifest's bytes.
  std::vector<std::string> trozos = trozos_de(e, tam, chunk);
  crea_carpetas(dest.parent_path());
  fs::path part = con_sufijo(dest, ".part");
  if (trozos.empty()) {
    descarga_entera(e, dest, part);
  } else {
    descarga_por_trozos(e, dest, part, con_sufijo(dest, ".part.json"), trozos);
  }
}

void Motor::descarga_entera(const Json& e, const fs::path& dest, const fs::path& part) {
  const std::string& rel = texto_de(e, "path");
  const std::int64_t tam = entero_de(e, "size");
  const std::string& md5 = texto_de(e, "md5");
  for (int k = 0; k < kIntentosEntero; ++k) {
    std::int64_t cuenta = 0;
    try {
      std::string resumen;
      {
        std::unique_ptr<RespuestaHttp> r = peticion(url(e));
        Fichero f(part, Fichero::Modo::crear);
        resumen = recibe(*r, f, 0, tam, cuenta);
        f.cierra();
      }
      if (resumen != md5) throw Error("md5 incorrecto");
      reemplaza(part, dest);
      apunta_cache(rel, dest, md5);
      return;
    } catch (const Pausado&) {
      deshaz(cuenta);
      borra_sin_error(part);
      throw;
    } catch (const std::exception& ex) {
      deshaz(cuenta);
      borra_sin_error(part);
      log(rel + ": intento " + std::to_string(k + 1) + ": " + texto_fallo(ex));
      reloj().duerme(espera_tras(k));
    }
  }
  throw Error("no se pudo descargar " + rel);
}

void Motor::descarga_por_trozos(const Json& e, const fs::path& dest, const fs::path& part,
                                const fs::path& estado, const std::vector<std::string>& trozos) {
  const std::string& rel = texto_de(e, "path");
  const std::int64_t tam = entero_de(e, "size");
  const std::string& md5_entrada = texto_de(e, "md5");
  const auto n_trozos = static_cast<std::int64_t>(trozos.size());
  EstadoTrozos huella{tam, chunk, md5_entrada, {}, false};
  std::set<std::int64_t>& buenos = huella.buenos;

  // 1. What can be kept: an interrupted download whose state still describes the
  //    bytes beside it, or the chunks of a complete file that are still good.
  bool confiado = false;
  if (es_fichero(part) && es_fichero(estado)) {
    std::optional<EstadoTrozos> leido;
    try {
      leido = lee_estado_trozos(lee_fichero(estado));
    } catch (const Error&) {
    }
    std::optional<std::set<std::int64_t>> kept;
    if (leido) kept = buenos_si_corresponde(*leido, atributos(part).tam, tam, chunk, md5_entrada);
    if (kept) {
      buenos = std::move(*kept);
      confiado = true;
    } else {
      log(rel + ": estado de trozos descartado: no corresponde a " + utf8_de_ruta(part.filename()));
    }
  }
  if (!confiado) {
    // A state left from other bytes must be gone for good before any new `part`
    // appears: found beside it after a crash, it would vouch for zeros.
    if (borra(estado)) confirma_carpeta(estado.parent_path());
    if (es_fichero(dest) && atributos(dest).tam == tam) {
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
      escribe_estado(estado, huella);
    }
  }

  // 2. The file being built always has its final length, whatever was left there.
  if (!es_fichero(part)) {
    Fichero f(part, Fichero::Modo::crear);
    f.fija_longitud(tam);
    f.cierra();
  } else if (atributos(part).tam != tam) {
    Fichero f(part, Fichero::Modo::leer_escribir);
    f.fija_longitud(tam);
    f.cierra();
  }

  // 3. Kept chunks count as progress at once, not as received bytes.
  for (std::int64_t i : buenos) {
    hechos += std::min(chunk, tam - i * chunk);
  }

  // 4. The missing chunks.
  Fichero f(part, Fichero::Modo::leer_escribir);
  const std::string direccion = url(e);
  for (std::int64_t i = 0; i < n_trozos; ++i) {
    if (buenos.count(i) != 0) continue;
    // i < ceil(tam / chunk), so neither sum can pass tam.
    const std::int64_t ini = i * chunk;
    const std::int64_t fin = ini + std::min(chunk, tam - ini) - 1;
    for (int k = 0; k < kIntentosTrozo; ++k) {
      std::int64_t cuenta = 0;
      try {
        // Bytes of a chunk not yet proven may land in `part` before their digest
        // is known: nothing vouches for them until the chunk is recorded.
        std::string resumen;
        {
          std::unique_ptr<RespuestaHttp> r = peticion(direccion, std::make_pair(ini, fin));
          resumen = recibe(*r, f, ini, fin - ini + 1, cuenta);
        }
        if (resumen != trozos[static_cast<std::size_t>(i)]) {
          throw Error("md5 incorrecto en el trozo " + std::to_string(i));
        }
        f.vuelca();
        // The side file may only name chunks whose bytes are on the device: a
        // resume trusts it without hashing again.
        f.confirma();
        buenos.insert(i);
        // The chunk is on the device whatever becomes of its record: a side file
        // that cannot be written now costs at most this chunk after a crash, never
        // the chunk itself. The next record names it.
        try {
          escribe_estado(estado, huella);
        } catch (const Error& ex) {
          log(rel + " trozo " + std::to_string(i) + ": sin anotar: " + texto_fallo(ex));
        }
        break;
      } catch (const Pausado&) {
        deshaz(cuenta);
        throw;
      } catch (const std::exception& ex) {
        deshaz(cuenta);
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

  // 6. Into place (a scanner or the game holding the target is waited out by the
  //    rename itself). A state that cannot go now vouches for nothing: without
  //    its `.part`, the next download of this file deletes it before anything.
  reemplaza(part, dest);
  try {
    borra(estado);
  } catch (const Error& ex) {
    log(rel + ": " + texto_fallo(ex));
  }
  apunta_cache(rel, dest, md5_entrada);
}

}  // namespace tvh
