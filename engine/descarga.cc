// One file into the install folder: whole, or chunk by chunk with resume.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/motor.h"
#include "engine/reuso.h"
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

bool Motor::espera_si_ocupado(const std::string& que, const std::exception& ex, EsperaOcupado& espera,
                              double& desde) {
  const ErrorHttp* h = ocupado(ex);
  if (h == nullptr) return false;
  const bool conexion = h->rechazada();
  const double ahora = reloj().ahora();
  if (desde < 0) desde = ahora;
  double s = espera.siguiente(*h, ahora);
  if (espera_ocupado_max_ > 0) {
    const double resto = desde + espera_ocupado_max_ - ahora;
    if (resto <= 0) {
      const std::string por_que = std::string(conexion ? "sin conexión con el servidor" : "el servidor sigue ocupado") +
                                  " tras " + std::to_string(std::lround(espera_ocupado_max_ / 60)) +
                                  " min: " + texto_fallo(ex);
      throw Error("no se pudo descargar " + que + " (" + por_que + ")");
    }
    s = std::min(s, resto);
  }
  log_(que + (conexion ? ": sin conexión (" : ": servidor ocupado (") + texto_fallo(ex) + "): reintento en " +
       std::to_string(std::lround(std::ceil(s))) + " s");
  const double hasta = ahora + s;
  std::atomic<double>& aviso = conexion ? sin_conexion_hasta_ : ocupado_hasta_;
  for (double v = aviso.load(); v < hasta && !aviso.compare_exchange_weak(v, hasta);) {
  }
  if (conexion) {
    if (espera_conexion(s)) log_(que + ": el servidor vuelve a contestar; se reintenta ya");
    return true;
  }
  // The player's pause must not wait minutes for the server.
  for (double resto = s; resto > 0; resto -= 1) {
    if (parar_.puesta()) throw Pausado();
    reloj().duerme(std::min(1.0, resto));
  }
  return true;
}

bool Motor::cambia_de_fuente(const Entrada& e, std::size_t s, const std::string& que, const std::exception& ex) {
  if (fuentes_.cuantas() < 2 || !fuentes_.en_todas(e)) return false;
  fuentes_.falla(s);
  if (!fuentes_.otra_disponible(s)) return false;
  log_(que + ": " + texto_fallo(ex) + " en " + url_sin_credenciales(fuentes_.base(s)) + "; se pide a otra fuente");
  return true;
}

void Motor::descarga(std::uint32_t i) {
  const Entrada& e = m_.entrada(i);
  // Checked before anything is created or requested, in the order the keys are
  // needed: a list that does not cover the file exactly can never give the
  // manifest's bytes.
  if (const FallosEntrada* f = m_.fallos(e); f != nullptr && !f->primero().empty()) throw Error(f->primero());
  const std::string rel(e.ruta);
  fs::path dest = ruta_segura(raiz_, rel);
  std::vector<std::string> trozos;
  trozos.reserve(e.trozos.size());
  for (const Resumen& r : e.trozos) trozos.push_back(r.hex());
  const std::string md5 = e.md5.hex();
  despeja_sitio(rel);
  crea_carpetas(dest.parent_path());
  fs::path part = con_sufijo(dest, ".part");
  if (trozos.empty()) {
    descarga_entera(e, md5, dest, part);
  } else {
    descarga_por_trozos(e, md5, dest, part, con_sufijo(dest, ".part.json"), trozos);
  }
}

void Motor::despeja_sitio(const std::string& rel) {
  std::string relativa;
  ruta_relativa_segura(rel, relativa);
  // Whatever stands in the way must lie in the install folder by its own name: a
  // folder link the player made (the client moved to another disk) is followed,
  // never emptied or removed.
  auto dentro = [&](const fs::path& p) {
    std::optional<fs::path> raiz_real = ruta_real(raiz_), padre = ruta_real(p.parent_path());
    return raiz_real && padre && (*padre == *raiz_real || esta_dentro(*padre, *raiz_real));
  };
  auto quita = [&](const fs::path& p, const std::string& que, const std::string& por_que) {
    if (!dentro(p)) {
      throw Error("no se puede instalar '" + rel + "': '" + que + "' está fuera de la carpeta de instalación");
    }
    borra_todo(p);
    log_("se quita '" + que + "': " + por_que);
  };
  // Each folder of the path: a file (or anything but a folder) standing there is
  // what an older version left in the place of a folder.
  for (std::size_t barra = relativa.find('/'); barra != std::string::npos; barra = relativa.find('/', barra + 1)) {
    const std::string carpeta = relativa.substr(0, barra);
    const fs::path p = raiz_ / ruta_de_utf8(carpeta);
    const Tipo t = tipo_de(p);
    if (t == Tipo::nada) break;
    if (t == Tipo::carpeta || (t == Tipo::enlace && es_carpeta(p))) continue;
    if (m_.rutas().busca(carpeta)) {
      throw Error("no se puede instalar '" + rel + "': '" + carpeta + "' es otro archivo de la lista");
    }
    quita(p, carpeta, "ocupa el sitio de una carpeta que hace falta para '" + rel + "'");
    break;
  }
  // The file's own place: a folder there goes if nothing listed lies in it; a link
  // goes as itself, so the new file replaces it instead of being written through it.
  const fs::path dest = raiz_ / ruta_de_utf8(relativa);
  const Tipo t = tipo_de(dest);
  if (t == Tipo::carpeta) {
    std::string listado;
    recorre_carpeta(dest, [&](std::string_view sub, Tipo) {
      if (!listado.empty()) return;
      std::string completa = relativa + "/";
      completa += sub;
      if (m_.rutas().busca(completa) || m_.rutas().es_carpeta_de_alguna(completa)) listado = completa;
    });
    if (!listado.empty()) {
      throw Error("no se puede instalar '" + rel + "': en su sitio hay una carpeta con '" + listado +
                  "', que también está en la lista");
    }
    quita(dest, relativa, "es una carpeta y en su sitio va un archivo");
  } else if (t == Tipo::enlace || t == Tipo::otro) {
    quita(dest, relativa, "no es un archivo normal y se sustituye");
  }
}

void Motor::descarga_entera(const Entrada& e, const std::string& md5, const fs::path& dest, const fs::path& part) {
  const std::string rel(e.ruta);
  const std::int64_t tam = e.tam;
  EsperaOcupado ocupado(azar_);
  double ocupado_desde = -1;
  // A busy server's answers are no attempts: they are waited out apart.
  // The same bytes under another name (a file that moved) are copied, not fetched.
  if (copia_entera(e, md5, dest, part)) return;
  for (int k = 0; k < kIntentosEntero;) {
    std::int64_t cuenta = 0;
    std::size_t fuente = 0;
    try {
      std::string resumen;
      {
        Fichero f(part, Fichero::Modo::crear);
        resumen = trae(e, f, 0, tam, false, cuenta, fuente);
        f.cierra();
      }
      if (resumen != md5) throw Error("md5 incorrecto");
      fuentes_.responde(fuente);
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
      if (cambia_de_fuente(e, fuente, rel, ex)) continue;
      if (espera_si_ocupado(rel, ex, ocupado, ocupado_desde)) continue;
      log_(rel + ": intento " + std::to_string(k + 1) + ": " + texto_fallo(ex));
      reloj().duerme(espera_tras(k));
      ++k;
    }
  }
  throw Error("no se pudo descargar " + rel);
}

void Motor::descarga_por_trozos(const Entrada& e, const std::string& md5_entrada, const fs::path& dest,
                                const fs::path& part, const fs::path& estado, const std::vector<std::string>& trozos) {
  const std::string rel(e.ruta);
  const std::int64_t tam = e.tam;
  const auto n_trozos = static_cast<std::int64_t>(trozos.size());

  // 1. What may be kept: the chunks a state beside the `.part` names, or every
  //    chunk of a complete file of the right size. Only candidates: each one is
  //    hashed from its bytes on disk before it counts, whatever wrote the state
  //    (an older build, a crash between a write and its commit, a hand that
  //    copied other bytes in).
  std::set<std::int64_t> candidatos;
  auto todos_candidatos = [&] {
    for (std::int64_t i = 0; i < n_trozos; ++i) candidatos.insert(i);
  };
  Bloques bloques(*this, e, part);
  // Chunks the hash cache proves for the file found in place, and the whole digest
  // it holds for those same bytes.
  std::set<std::int64_t> de_la_cache, malos_de_la_cache;
  std::string md5_de_la_cache;
  bool confiado = false;
  if (atributos_propios(part) && atributos_propios(estado)) {
    std::optional<EstadoTrozos> leido;
    try {
      leido = lee_estado_trozos(lee_fichero(estado));
    } catch (const Error&) {
    }
    std::optional<std::set<std::int64_t>> kept;
    if (leido) kept = buenos_si_corresponde(*leido, atributos(part).tam, tam, trozo_, md5_entrada);
    if (kept) {
      candidatos = std::move(*kept);
      confiado = true;
      bloques.con_part();
      // An earlier copy still in place was being built apart from: it still lends its blocks.
      if (std::optional<Atributos> viejo = atributos_propios(dest)) bloques.con_viejo(dest, viejo->tam);
    } else {
      log_(rel + ": estado de trozos descartado: no corresponde a " + utf8_de_ruta(part.filename()));
    }
  }
  if (!confiado) {
    // A state left from other bytes must be gone for good before any new `part`
    // appears: found beside it after a crash, it would name chunks of other bytes.
    if (borra_todo(estado)) confirma_carpeta(estado.parent_path());
    // Only the file itself is reused: a link in its place is replaced, and what it
    // points to is never moved, read as ours or written.
    std::optional<Atributos> previo = atributos_propios(dest);
    if (previo && previo->tam == tam) {
      // The check that found it bad computed its chunks' digests: those that match
      // are proven as its whole digest would be, by its attributes, and the file
      // is not read again.
      if (std::optional<std::pair<std::string, std::string>> vistos = trozos_en_cache(rel, *previo);
          vistos && vistos->first.size() == 32 * trozos.size()) {
        for (std::int64_t i = 0; i < n_trozos; ++i) {
          (vistos->first.compare(static_cast<std::size_t>(32 * i), 32, trozos[static_cast<std::size_t>(i)]) == 0
               ? de_la_cache
               : malos_de_la_cache)
              .insert(i);
        }
        md5_de_la_cache = vistos->second;
      }
    }
    if (previo && previo->tam != tam && bloques.mejor_aparte(dest, previo->tam)) {
      // Its content moved: it stays a source until the new file replaces it, and
      // a `.part` left beside it is only candidates.
      bloques.con_viejo(dest, previo->tam);
      if (atributos_propios(part)) {
        bloques.con_part();
        todos_candidatos();
      }
    } else if (previo) {
      // The file moves to the `.part`, whatever its size: every chunk it still has
      // at its place (an edit, an append, a truncation) is proven from its bytes.
      reemplaza(dest, part);
      bloques.con_part();
      todos_candidatos();
      // Those the check found different are not read again before they are built.
      for (std::int64_t i : malos_de_la_cache) candidatos.erase(i);
    } else if (atributos_propios(part)) {
      bloques.con_part();
      todos_candidatos();
    } else if (std::optional<fs::path> copia = busca_copia(e, md5_entrada)) {
      // The same bytes under another name (a file that moved): copied, not fetched.
      bloques.con_copia(*copia);
    }
  }

  // 2. The file being built always has its final length, whatever was left there.
  if (std::optional<Atributos> a = atributos_propios(part); !a) {
    Fichero f(part, Fichero::Modo::crear);
    f.fija_longitud(tam);
    f.cierra();
  } else if (a->tam != tam) {
    Fichero f(part, Fichero::Modo::leer_escribir);
    f.fija_longitud(tam);
    f.cierra();
  }

  // 3. Chunk by chunk, in the file's order: a candidate whose bytes prove good is
  //    kept (it counts as progress, not as received bytes), any other is fetched.
  //    The whole file's digest runs over the chunks in that same order, so the
  //    digest the cache will vouch for is one these bytes really have.
  EstadoTrozos huella{tam, trozo_, md5_entrada, {}, false};
  std::set<std::int64_t>& buenos = huella.buenos;
  // What the side file names at each write: the chunks proven here and the
  // candidates not yet reached, which the next run will prove in turn.
  // A record that cannot be written now costs at most these chunks after a crash,
  // never the chunks themselves (the next record names them), so it only logs.
  auto anota_estado = [&](std::int64_t hasta) {
    EstadoTrozos registro = huella;
    registro.buenos.insert(candidatos.upper_bound(hasta), candidatos.end());
    try {
      escribe_estado(estado, registro);
    } catch (const Error& ex) {
      log_(rel + " trozo " + std::to_string(hasta) + ": sin anotar: " + texto_fallo(ex));
    }
  };
  bool estado_escrito = confiado;
  Fichero f(part, Fichero::Modo::leer_escribir);
  Md5Valor resumen_total;
  std::int64_t descartados = 0;
  for (std::int64_t i = 0; i < n_trozos; ++i) {
    // i < ceil(tam / chunk), so neither sum can pass tam.
    const std::int64_t ini = i * trozo_;
    const std::int64_t largo = std::min(trozo_, tam - ini);
    const std::string& esperado = trozos[static_cast<std::size_t>(i)];
    if (de_la_cache.count(i) != 0) {
      if (parar_.puesta()) throw Pausado();
      buenos.insert(i);
      hechos_ += largo;
      continue;
    }
    if (candidatos.count(i) != 0) {
      if (parar_.puesta()) throw Pausado();
      if (prueba_trozo(f, ini, largo, esperado, resumen_total)) {
        buenos.insert(i);
        hechos_ += largo;
        continue;
      }
      ++descartados;
    }
    if (!estado_escrito) {
      // Before the first request: what was proven or may still be proven survives
      // a crash while this chunk travels.
      anota_estado(i);
      estado_escrito = true;
    }
    // Built from the blocks at hand and the missing ones; committed and proven.
    if (bloques.arma(f, i, ini, largo, esperado, resumen_total)) {
      buenos.insert(i);
      anota_estado(i);
      continue;
    }
    EsperaOcupado ocupado(azar_);
    double ocupado_desde = -1;
    for (int k = 0; k < kIntentosTrozo;) {
      std::int64_t cuenta = 0;
      std::size_t fuente = 0;
      try {
        // Bytes of a chunk not yet proven may land in `part` before their digest
        // is known: nothing vouches for them until the chunk is recorded.
        Md5Valor con_este = resumen_total;
        const std::string resumen = trae(e, f, ini, largo, true, cuenta, fuente, &con_este);
        if (resumen != esperado) throw Error("md5 incorrecto en el trozo " + std::to_string(i));
        fuentes_.responde(fuente);
        f.vuelca();
        // The side file may only name chunks whose bytes are on the device.
        f.confirma();
        resumen_total = std::move(con_este);
        buenos.insert(i);
        anota_estado(i);
        break;
      } catch (const Pausado&) {
        deshaz(cuenta);
        throw;
      } catch (const std::exception& ex) {
        deshaz(cuenta);
        // Wrong bytes from one store are asked of another, as a failed request is.
        if (cambia_de_fuente(e, fuente, rel + " trozo " + std::to_string(i), ex)) continue;
        if (espera_si_ocupado(rel + " trozo " + std::to_string(i), ex, ocupado, ocupado_desde)) continue;
        log_(rel + " trozo " + std::to_string(i) + ": intento " + std::to_string(k + 1) + ": " + texto_fallo(ex));
        if (k == kIntentosTrozo - 1) {
          throw Error("no se pudo descargar " + rel + " (" + texto_fallo(ex) + ")");
        }
        reloj().duerme(espera_tras(k));
        ++k;
      }
    }
  }
  if (std::string r = bloques.resumen(); !r.empty()) log_(r);
  if (descartados > 0 && confiado) {
    log_(rel + ": " + std::to_string(descartados) + " trozo(s) que el estado daba por buenos no coincidían con sus "
        "bytes y se volvieron a bajar");
  }

  // 4. One commit for the whole file (cheap: every chunk is already on disk).
  try {
    f.confirma();
  } catch (const Error&) {
  }
  f.cierra();
  // Every chunk matches its digest, yet the manifest's digest of the whole file is
  // another: the manifest contradicts itself, and no digest may be vouched for.
  // The proven chunks stay, so a corrected manifest costs no transfer. Chunks the
  // cache proved were not read: with all of them so, the whole digest is the one
  // the cache holds for these bytes; otherwise none was computed, and the cache
  // is told only the chunk list these bytes were proven to have.
  const bool entero_visto = de_la_cache.empty() ||
                            (static_cast<std::int64_t>(de_la_cache.size()) == n_trozos && !md5_de_la_cache.empty());
  const std::string resumen_visto =
      de_la_cache.empty() ? resumen_total.hex() : entero_visto ? md5_de_la_cache : std::string();
  if (entero_visto && resumen_visto != md5_entrada) {
    throw Error("no se pudo descargar " + rel +
                " (el archivo que dan sus trozos no tiene el md5 del manifest)");
  }

  // 5. Into place (a scanner or the game holding the target is waited out by the
  //    rename itself). A state that cannot go now vouches for nothing: without
  //    its `.part`, the next download of this file deletes it before anything.
  reemplaza(part, dest);
  try {
    borra(estado);
  } catch (const Error& ex) {
    log_(rel + ": " + texto_fallo(ex));
  }
  // Every byte was hashed, chunk by chunk and as one file (in this run, or in the
  // check's pass that the cache recorded).
  if (entero_visto) {
    apunta_cache(rel, dest, md5_entrada, hex_de_trozos(e.trozos));
  } else {
    log_(rel + ": " + std::to_string(de_la_cache.size()) + " trozo(s) probados por la comprobación");
    apunta_cache(rel, dest, std::string(), hex_de_trozos(e.trozos));
  }
}

}  // namespace tvh
