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

// Committed before it is renamed in: a state whose name persisted without its
// bytes would be unreadable, and every proven chunk of the file would be fetched again.
void escribe_estado(const fs::path& estado, const EstadoTrozos& contenido) {
  escribe_atomico(estado, con_sufijo(estado, ".tmp"), texto_estado_trozos(contenido), true);
}

// A write or a commit the disk refused: trying again cannot mend it, and the file
// fails naming why (never renamed in or recorded).
void falla_si_es_el_disco(const std::string& rel, const std::exception& ex) {
  const auto* e = dynamic_cast<const Error*>(&ex);
  if (e != nullptr && e->causa() == Causa::disco) {
    throw Error("no se pudo descargar " + rel + " (" + texto_fallo(ex) + ")", Causa::disco);
  }
}

// The bytes a download would have kept could not be read back.
struct LecturaFallida {
  Error error;
};

// Another program wrote into a `.part` while it was being proven or written, or
// put another file at its name: what was hashed is no longer what is there.
class BytesAjenos : public Error {
 public:
  explicit BytesAjenos(const fs::path& part)
      : Error("otro programa cambió '" + utf8_de_ruta(part.filename()) + "' mientras se descargaba") {}
};

// A chunked file is proven again this many times after another program's write
// before its download fails.
constexpr int kPasadasTrasBytesAjenos = 3;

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
  {
    // One worker at a time: another's folder made a moment ago must never look
    // like something in the way.
    std::lock_guard<std::mutex> g(sitio_);
    despeja_sitio(rel);
    std::string relativa;
    ruta_relativa_segura(rel, relativa);
    prepara_laterales(relativa, e.tam);
    crea_carpetas(dest.parent_path());
  }
  fs::path part = con_sufijo(dest, ".part");
  if (trozos.empty()) {
    descarga_entera(e, md5, dest, part);
    return;
  }
  const fs::path estado = con_sufijo(dest, ".part.json");
  bool reusa = true;
  for (int pasada = 1;; ++pasada) {
    try {
      descarga_por_trozos(e, md5, dest, part, estado, trozos, reusa);
      return;
    } catch (const BytesAjenos& ex) {
      // The chunks it names are proven again from their bytes, and any other
      // program's bytes among them fetched again.
      if (pasada == kPasadasTrasBytesAjenos) {
        throw Error("no se pudo descargar " + rel + " (" + ex.what() + "; cierra el programa que lo usa)");
      }
      log_(rel + ": " + ex.what() + ": se vuelve a probar");
    } catch (const LecturaFallida& l) {
      // A fresh file that cannot be read back fails with the disk's cause.
      if (!reusa) throw l.error;
      // Nothing of what stood there is kept: the file is fetched whole into a
      // fresh `.part`, away from the places the disk could not read.
      lectura_fallida(rel, l.error);
      borra_todo(estado);
      borra_todo(part);
      confirma_carpeta(part.parent_path());
      reusa = false;
    }
  }
}

void Motor::despeja_sitio(const std::string& rel) {
  std::string relativa;
  ruta_relativa_segura(rel, relativa);
  // A folder link inside the install folder is followed here as it is by every
  // read, write and deletion: a player who moved a folder of the client to another
  // disk keeps it there, kept up to date like the rest.
  // Each folder of the path: a file (or anything but a folder) standing there is
  // what an older version or the player left in the place of a folder.
  for (std::size_t barra = relativa.find('/'); barra != std::string::npos; barra = relativa.find('/', barra + 1)) {
    const std::string carpeta = relativa.substr(0, barra);
    const fs::path p = raiz_ / ruta_de_utf8(carpeta);
    const Tipo t = tipo_de(p);
    if (t == Tipo::nada) break;
    if (t == Tipo::carpeta || (t == Tipo::enlace && es_carpeta(p))) continue;
    if (m_.rutas().busca(carpeta)) {
      throw Error("no se puede instalar '" + rel + "': '" + carpeta + "' es otro archivo de la lista");
    }
    apartado_.aparta(carpeta, "ocupa el sitio de una carpeta que hace falta para '" + rel + "'");
    break;
  }
  // The file's own place: a folder there is put aside if nothing listed lies in
  // it; a link as itself, so the new file takes its place instead of being
  // written through it.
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
    apartado_.aparta(relativa, "es una carpeta y en su sitio va un archivo");
  } else if (t == Tipo::enlace || t == Tipo::otro) {
    apartado_.aparta(relativa, "no es un archivo normal y en su sitio va un archivo");
  }
}

void Motor::prepara_laterales(const std::string& relativa, std::int64_t tam) {
  for (std::string_view sufijo : kSufijosLaterales) {
    std::string rel = relativa;
    rel += sufijo;
    const Tipo t = tipo_de(raiz_ / ruta_de_utf8(rel));
    if (t == Tipo::nada) continue;
    if (t != Tipo::fichero) {
      despeja_lateral(rel);
    } else if (!lateral_propio(raiz_, rel, partes_, tam)) {
      // A browser's "nuevo.zip.part", an addon's "zonas.part.json": the player's,
      // even where the launcher is about to need the name.
      apartado_.aparta(rel, "no lo hizo el lanzador y lleva el nombre de uno de sus archivos de descarga");
    }
  }
}

void Motor::despeja_lateral(const std::string& rel) {
  const fs::path p = raiz_ / ruta_de_utf8(rel);
  const Tipo t = tipo_de(p);
  if (t == Tipo::nada || t == Tipo::fichero) return;
  if (t == Tipo::carpeta) {
    apartado_.aparta(rel, "es una carpeta con el nombre de un archivo del lanzador");
    return;
  }
  // A link goes as itself: what it points to is never touched.
  borra_todo(p);
  log_("se quita '" + rel + "': " + (t == Tipo::enlace ? "un enlace" : "algo que no es un archivo") +
       " tenía el nombre de un archivo del lanzador");
}

void Motor::escribe_propio(const std::string& nombre, std::string_view texto) {
  const fs::path propia = carpeta_propia(raiz_, log_);
  const std::string tmp = fs::path(nombre).replace_extension(".tmp").string();
  despeja_lateral(".tvh/" + nombre);
  despeja_lateral(".tvh/" + tmp);
  escribe_atomico(propia / nombre, propia / tmp, texto);
}

void Motor::separa_enlaces(const fs::path& part, const std::string& rel_part) {
  const std::optional<Identidad> id = identidad(part);
  if (!id || id->enlaces <= 1) return;
  const fs::path copia = con_sufijo(part, ".tmp");
  copia_propia(part, copia, rel_part + ".tmp");
  reemplaza(copia, part);
  partes_.olvida(rel_part + ".tmp");
  partes_.apunta(rel_part);
  log_("'" + rel_part + "' tenía " + std::to_string(id->enlaces) +
       " nombres (enlaces duros): se copia a un archivo propio antes de escribir en él");
}

void Motor::copia_propia(const fs::path& origen, const fs::path& destino, const std::string& rel_destino) {
  Fichero de(origen, Fichero::Modo::leer);
  Fichero a(destino, Fichero::Modo::crear);
  partes_.apunta(rel_destino);
  std::unique_ptr<char[]> buf(new char[1048576]);
  for (std::int64_t en = 0;;) {
    if (parar_.puesta()) throw Pausado();
    const std::size_t n = de.lee_en(en, buf.get(), 1048576);
    if (n == 0) break;
    a.escribe_en(en, buf.get(), n);
    en += static_cast<std::int64_t>(n);
  }
  // The chunks of the copy proven good are named in the side file as they are
  // reached: their bytes must be on the device by then.
  a.confirma();
  a.cierra();
}

std::optional<std::string> Motor::reintenta(const Entrada& e, const std::string& que, int intentos,
                                            bool espera_tras_el_ultimo,
                                            const std::function<void(std::int64_t&, std::size_t&)>& intento,
                                            const std::function<void(bool pausa)>& limpia) {
  // A busy server's answers are no attempts: they are waited out apart.
  EsperaOcupado ocupado(azar_);
  double ocupado_desde = -1;
  for (int k = 0;;) {
    std::int64_t cuenta = 0;
    std::size_t fuente = 0;
    try {
      intento(cuenta, fuente);
      return std::nullopt;
    } catch (const Pausado&) {
      deshaz(cuenta);
      limpia(true);
      throw;
    } catch (const BytesAjenos& ex) {
      // No fault of the store's: the attempt is made again from scratch.
      deshaz(cuenta);
      limpia(false);
      log_(que + ": intento " + std::to_string(k + 1) + ": " + ex.what());
      if (++k == intentos) return std::string(ex.what());
    } catch (const std::exception& ex) {
      deshaz(cuenta);
      limpia(false);
      falla_si_es_el_disco(std::string(e.ruta), ex);
      // Wrong bytes from one store are asked of another, as a failed request is.
      if (cambia_de_fuente(e, fuente, que, ex)) continue;
      if (espera_si_ocupado(que, ex, ocupado, ocupado_desde)) continue;
      log_(que + ": intento " + std::to_string(k + 1) + ": " + texto_fallo(ex));
      if (k == intentos - 1 && !espera_tras_el_ultimo) return texto_fallo(ex);
      reloj().duerme(espera_tras(k));
      if (++k == intentos) return texto_fallo(ex);
    }
  }
}

void Motor::descarga_entera(const Entrada& e, const std::string& md5, const fs::path& dest, const fs::path& part) {
  const std::string rel(e.ruta);
  std::string rel_part;
  ruta_relativa_segura(rel, rel_part);
  rel_part += ".part";
  const std::int64_t tam = e.tam;
  // The same bytes under another name (a file that moved) are copied, not fetched.
  if (copia_entera(e, md5, dest, part)) return;
  const bool fallo = reintenta(
      e, rel, kIntentosEntero, true,
      [&](std::int64_t& cuenta, std::size_t& fuente) {
        std::string resumen;
        {
          Fichero f(part, Fichero::Modo::crear);
          partes_.apunta(rel_part);
          VigiaEscritura vigia(f);
          resumen = trae(e, f, 0, tam, false, cuenta, fuente, nullptr, &vigia);
          if (!vigia.intacto(part)) throw BytesAjenos(part);
          if (resumen == md5) {
            // On the device before the rename and the record: a cut after them must
            // find these bytes, not an empty or zeroed file the cache vouches for.
            f.confirma();
          }
          f.cierra();
        }
        if (resumen != md5) throw Error("md5 incorrecto");
        fuentes_.responde(fuente);
        reemplaza(part, dest);
        partes_.olvida(rel_part);
        cache_.apunta(rel, dest, md5);
      },
      [&](bool pausa) {
        borra_sin_error(part);
        if (pausa) partes_.olvida(rel_part);
      })
      .has_value();
  if (fallo) throw Error("no se pudo descargar " + rel);
}

Motor::Reutilizable Motor::reutilizable(const Entrada& e, const std::string& md5_entrada, const fs::path& dest,
                                         const fs::path& part, const fs::path& estado,
                                         const std::vector<std::string>& trozos, const std::string& rel_part,
                                         bool reusa, Bloques& bloques) {
  const std::string rel(e.ruta);
  const std::int64_t tam = e.tam;
  const auto n_trozos = static_cast<std::int64_t>(trozos.size());
  // The chunks a state beside the `.part` names, or every chunk of a complete file
  // of the right size. Only candidates: each one is hashed from its bytes on disk
  // before it counts, whatever wrote the state (an older build, a crash between a
  // write and its commit, a hand that copied other bytes in).
  Reutilizable r;
  std::set<std::int64_t>& candidatos = r.candidatos;
  auto todos_candidatos = [&] {
    for (std::int64_t i = 0; i < n_trozos; ++i) candidatos.insert(i);
  };
  // Chunks the hash cache proves for the file found in place, and the whole digest
  // it holds for those same bytes.
  std::set<std::int64_t>& de_la_cache = r.de_la_cache;
  std::set<std::int64_t> malos_de_la_cache;
  std::string& md5_de_la_cache = r.md5_de_la_cache;
  bool& confiado = r.confiado;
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
    if (borra(estado)) confirma_carpeta(estado.parent_path());
    // Only the file itself is reused: a link in its place is replaced, and what it
    // points to is never moved, read as ours or written.
    std::optional<Identidad> previo = identidad(dest);
    // After a read the disk refused, nothing that stands there is taken again.
    if (!reusa) previo.reset();
    if (previo && previo->tam == tam) {
      // The check that found it bad computed its chunks' digests: those that match
      // are proven as its whole digest would be, by its attributes, and the file
      // is not read again.
      if (std::optional<std::pair<std::string, std::string>> vistos =
              cache_.trozos(rel, Atributos{previo->tam, previo->mtime_ns});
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
      if (previo->enlaces > 1) {
        // Its other names keep their bytes: the file is rebuilt in one of its own,
        // which takes the name at the end.
        copia_propia(dest, part, rel_part);
        log_(rel + ": tiene " + std::to_string(previo->enlaces) +
             " nombres (enlaces duros): se rehace en un archivo propio");
      } else {
        reemplaza(dest, part);
        partes_.apunta(rel_part);
      }
      bloques.con_part();
      todos_candidatos();
      // Those the check found different are not read again before they are built.
      for (std::int64_t i : malos_de_la_cache) candidatos.erase(i);
    } else if (atributos_propios(part)) {
      bloques.con_part();
      todos_candidatos();
    } else if (std::optional<fs::path> copia = reusa ? busca_copia(e, md5_entrada) : std::nullopt) {
      // The same bytes under another name (a file that moved): copied, not fetched.
      bloques.con_copia(*copia);
    }
  }
  // A `.part` kept from before may have gained other names since.
  separa_enlaces(part, rel_part);
  return r;
}

// The file being built always has its final length, whatever was left there.
void Motor::da_longitud(const fs::path& part, const std::string& rel_part, std::int64_t tam) {
  if (std::optional<Atributos> a = atributos_propios(part); !a) {
    Fichero f(part, Fichero::Modo::crear);
    partes_.apunta(rel_part);
    f.fija_longitud(tam);
    f.cierra();
  } else if (a->tam != tam) {
    Fichero f(part, Fichero::Modo::leer_escribir);
    f.fija_longitud(tam);
    f.cierra();
  }
}

void Motor::descarga_por_trozos(const Entrada& e, const std::string& md5_entrada, const fs::path& dest,
                                const fs::path& part, const fs::path& estado, const std::vector<std::string>& trozos,
                                bool reusa) {
  const std::string rel(e.ruta);
  const std::int64_t tam = e.tam;
  const auto n_trozos = static_cast<std::int64_t>(trozos.size());
  std::string rel_part;
  ruta_relativa_segura(rel, rel_part);
  rel_part += ".part";

  // 1. What may be kept, and what lends its blocks.
  Bloques bloques(*this, e, part);
  Reutilizable previo = reutilizable(e, md5_entrada, dest, part, estado, trozos, rel_part, reusa, bloques);
  std::set<std::int64_t>& candidatos = previo.candidatos;
  const std::set<std::int64_t>& de_la_cache = previo.de_la_cache;
  const std::string& md5_de_la_cache = previo.md5_de_la_cache;
  const bool confiado = previo.confiado;

  // 2. The file being built always has its final length, whatever was left there.
  da_longitud(part, rel_part, tam);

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
  VigiaEscritura vigia(f);
  // This run's share of the progress and of the bytes kept, taken back if another
  // program's bytes or a read the disk refused make the file start over.
  std::int64_t contado = 0, guardado = 0;
  Md5Valor resumen_total;
  std::int64_t descartados = 0;
  // A read the disk refused in the bytes this file would keep: none of them is
  // kept, and the file starts again afresh (Motor::descarga).
  auto ilegible = [&](const Error& ex) {
    hechos_ -= contado;
    guardados_ -= guardado;
    throw LecturaFallida{ex};
  };
  for (std::int64_t i = 0; i < n_trozos; ++i) {
    // i < ceil(tam / chunk), so neither sum can pass tam.
    const std::int64_t ini = i * trozo_;
    const std::int64_t largo = std::min(trozo_, tam - ini);
    const std::string& esperado = trozos[static_cast<std::size_t>(i)];
    if (de_la_cache.count(i) != 0) {
      if (parar_.puesta()) throw Pausado();
      buenos.insert(i);
      hechos_ += largo;
      contado += largo;
      continue;
    }
    if (candidatos.count(i) != 0) {
      if (parar_.puesta()) throw Pausado();
      bool probado = false;
      try {
        probado = prueba_trozo(f, ini, largo, esperado, resumen_total);
      } catch (const Error& ex) {
        if (ex.causa() != Causa::lectura) throw;
        ilegible(ex);
      }
      if (probado) {
        buenos.insert(i);
        hechos_ += largo;
        contado += largo;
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
    vigia.antes_de_escribir();
    bool armado = false;
    try {
      armado = bloques.arma(f, i, ini, largo, esperado, resumen_total);
    } catch (const Error& ex) {
      falla_si_es_el_disco(rel, ex);
      if (ex.causa() != Causa::lectura) throw;
      ilegible(ex);
    }
    vigia.tras_escribir();
    if (armado) {
      buenos.insert(i);
      contado += largo;
      anota_estado(i);
      continue;
    }
    const std::string que = rel + " trozo " + std::to_string(i);
    // Bytes of a chunk not yet proven may land in `part` before their digest is
    // known: nothing vouches for them until the chunk is recorded.
    const std::optional<std::string> fallo = reintenta(
        e, que, kIntentosTrozo, false,
        [&](std::int64_t& cuenta, std::size_t& fuente) {
          Md5Valor con_este = resumen_total;
          const std::string resumen = trae(e, f, ini, largo, true, cuenta, fuente, &con_este, &vigia);
          if (resumen != esperado) throw Error("md5 incorrecto en el trozo " + std::to_string(i));
          fuentes_.responde(fuente);
          f.vuelca();
          // The side file may only name chunks whose bytes are on the device.
          f.confirma();
          resumen_total = std::move(con_este);
          buenos.insert(i);
          contado += cuenta;
          guardado += cuenta;
          anota_estado(i);
        },
        [](bool) {});
    if (fallo) throw Error("no se pudo descargar " + rel + " (" + *fallo + ")");
  }
  if (std::string r = bloques.resumen(); !r.empty()) log_(r);
  if (descartados > 0 && confiado) {
    log_(rel + ": " + std::to_string(descartados) + " trozo(s) que el estado daba por buenos no coincidían con sus "
        "bytes y se volvieron a bajar");
  }

  // 4. One commit for the whole file (cheap: every chunk is already on disk). A
  //    file the device would not take is never renamed into place nor vouched for,
  //    and fails naming itself as a chunk's refused commit does.
  try {
    f.confirma();
  } catch (const std::exception& ex) {
    falla_si_es_el_disco(rel, ex);
    throw;
  }
  // What was hashed must be what is there: the same file at the name, changed by
  // no one but this download since.
  if (!vigia.intacto(part)) {
    hechos_ -= contado;
    throw BytesAjenos(part);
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

  // 5. Into place, and the digests vouched for.
  coloca_trozos(e, md5_entrada, dest, part, estado, rel_part, entero_visto, de_la_cache.size());
}


void Motor::coloca_trozos(const Entrada& e, const std::string& md5_entrada, const fs::path& dest,
                          const fs::path& part, const fs::path& estado, const std::string& rel_part,
                          bool entero_visto, std::size_t de_la_cache) {
  const std::string rel(e.ruta);
  // A scanner or the game holding the target is waited out by the rename itself.
  // A state that cannot go now vouches for nothing: without its `.part`, the next
  // download of this file deletes it before anything.
  reemplaza(part, dest);
  partes_.olvida(rel_part);
  try {
    borra(estado);
  } catch (const Error& ex) {
    log_(rel + ": " + texto_fallo(ex));
  }
  // Every byte was hashed, chunk by chunk and as one file (in this run, or in the
  // check's pass that the cache recorded).
  if (entero_visto) {
    cache_.apunta(rel, dest, md5_entrada, hex_de_trozos(e.trozos));
  } else {
    log_(rel + ": " + std::to_string(de_la_cache) + " trozo(s) probados por la comprobación");
    cache_.apunta(rel, dest, std::string(), hex_de_trozos(e.trozos));
  }
}

}  // namespace tvh
