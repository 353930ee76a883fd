// Bytes a download already has: earlier copies, the `.part`, block maps.
#include "engine/reuso.h"

#include <algorithm>
#include <vector>

#include "comun/texto_fallo.h"
#include "engine/por_hilo.h"
#include "platform/error.h"

namespace tvh {

namespace {

// Most bytes moved or hashed by one read here; a longer chunk takes several passes, so one of
// 2621440 bytes is read as 1048576, 1048576 and 524288.
constexpr std::int64_t kPieza = 1048576;

// Two lowercase digits per byte, high half first: 0x3A gives "3a". The result is always 32
// characters, the form an MD5 is compared in below.
std::string hex_de(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 15];
  }
  return s;
}


}  // namespace

// Reads the chunk back from `f` and feeds each piece to two digests at once: the chunk's own and a
// copy of the running `total`. `total` moves on only when the chunk matches, so after a false the
// same chunk can be fetched and proven again. Since MD5 depends on order, chunks must be proven in
// file order for `total` to be the file's digest.
bool Motor::prueba_trozo(Fichero& f, std::int64_t ini, std::int64_t largo, const std::string& esperado,
                         Md5Valor& total) {
  char* buf = bufer_del_hilo(UsoBufer::lectura, kPieza);
  Md5Valor trozo, con_este = total;
  for (std::int64_t pos = ini, resto = largo; resto > 0;) {
    const std::size_t n = f.lee_en(pos, buf, static_cast<std::size_t>(std::min(resto, kPieza)));
    // The file ends before the chunk does: not proven, and `total` is untouched.
    if (n == 0) return false;
    actualiza_par(con_este, trozo, buf, n);
    resto -= static_cast<std::int64_t>(n);
    pos += static_cast<std::int64_t>(n);
  }
  if (trozo.hex() != esperado) return false;
  total = con_este;
  return true;
}

// Takes the first candidate that passes all the checks. A path that is refused or a file that
// cannot be looked at only rules out that candidate, and the search goes on.
std::optional<fs::path> Motor::busca_copia(const Entrada& e, const std::string& md5) {
  for (const std::string& ruta : cache_.con_bytes(e.tam, md5, e.ruta)) {
    try {
      fs::path p = ruta_segura(raiz_, ruta);
      if (!atributos_propios(p)) continue;
      if (cache_.ok(ruta, p, md5) == true) return p;
    } catch (const Error&) {
    }
  }
  return std::nullopt;
}

// Copies into `part`, hashing on the way, and puts it at `dest` only when length and MD5 are
// right. Any failure but a pause removes `part` and gives false; `hechos_` grows only after the
// rename and the record, so there is nothing to take back.
bool Motor::copia_entera(const Entrada& e, const std::string& md5, const fs::path& dest, const fs::path& part) {
  const std::optional<fs::path> origen = busca_copia(e, md5);
  if (!origen) return false;
  const std::string rel(e.ruta);
  try {
    {
      // This inner scope ends both files before the rename: Windows can refuse to rename a file
      // that is still open.
      Fichero de(*origen, Fichero::Modo::leer);
      Fichero a(part, Fichero::Modo::crear);
      char* buf = bufer_del_hilo(UsoBufer::lectura, kPieza);
      Md5Valor resumen;
      std::int64_t hecho = 0;
      // A source longer than `e.tam` is left as soon as the count passes it, and the length check
      // below then rejects it.
      for (std::size_t n; (n = de.lee(buf, kPieza)) > 0 && hecho <= e.tam;) {
        if (parar_.puesta()) throw Pausado();
        resumen.actualiza(buf, n);
        a.escribe_en(hecho, buf, n);
        hecho += static_cast<std::int64_t>(n);
      }
      if (hecho != e.tam || resumen.hex() != md5) throw Error("no tiene los bytes que decía la caché");
      // On the device before the rename and the record, as a download's bytes.
      a.confirma();
      a.cierra();
    }
    reemplaza(part, dest);
    cache_.apunta(rel, dest, md5);
    hechos_ += e.tam;
    log_(rel + ": copiado de '" + utf8_de_ruta(origen->lexically_relative(raiz_).generic_u8string()) +
         "', que tiene los mismos bytes");
    return true;
  } catch (const Pausado&) {
    // A pause also drops the partial copy, but a failed delete must not replace the Pausado that
    // goes up to the caller.
    try {
      borra(part);
    } catch (const Error&) {
    }
    throw;
  } catch (const std::exception& ex) {
    try {
      borra(part);
    } catch (const Error&) {
    }
    log_(rel + ": no se pudo copiar de '" + utf8_de_ruta(*origen) + "': " + texto_fallo(ex));
    return false;
  }
}

const MapaBloques* Motor::Bloques::mapa() {
  if (mapa_pedido_) return mapa_ ? &*mapa_ : nullptr;
  // Set before the attempt, so a map that failed, or that `arma` threw away, is never asked for
  // again. The sources must therefore be declared before the first call: without one, the answer
  // stays null.
  mapa_pedido_ = true;
  // Nothing to find blocks in: the map would cost its bytes for nothing.
  if (e_.mapa.empty() || (!en_part_ && !viejo_)) return nullptr;
  try {
    const std::string url = resuelve_url(m_.url_manifest_, e_.mapa);
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) throw Error("dirección no válida: " + url);
    std::unique_ptr<RespuestaHttp> r = m_.peticion(url);
    // A map is small and its size follows from the file's: a longer body is no map.
    const std::int64_t maximo = tam_mapa_maximo(e_.tam);
    // The limit is looked at after each read, so the body exceeds it by at most one buffer of
    // 65536 bytes.
    std::string cuerpo;
    std::vector<char> buf(65536);
    for (std::size_t n; (n = r->lee(buf.data(), buf.size())) > 0;) {
      if (m_.parar_.puesta()) throw Pausado();
      cuerpo.append(buf.data(), n);
      m_.bajados_ += static_cast<std::int64_t>(n);
      if (static_cast<std::int64_t>(cuerpo.size()) > maximo) throw Error("más largo que cualquier mapa de este archivo");
    }
    std::optional<MapaBloques> leido = lee_mapa(cuerpo);
    if (!leido) throw Error("no es un mapa de bloques");
    // Block offsets and lengths come from the map, so they hold for this entry only if the map was
    // made for the same size and digest.
    if (leido->tam != e_.tam || !e_.md5.es(hex_de(leido->md5))) throw Error("es el mapa de otros bytes");
    // With chunks of 1048576 and blocks of 4096 each chunk is 256 blocks; a block lying across two
    // chunks could not be built or proven with either one.
    if (m_.trozo_ % leido->bloque != 0) throw Error("sus bloques no componen trozos enteros");
    mapa_ = std::move(*leido);
  } catch (const Pausado&) {
    throw;
  } catch (const std::exception& ex) {
    m_.log_(rel_ + ": sin mapa de bloques (" + texto_fallo(ex) + "): se piden trozos enteros");
  }
  return mapa_ ? &*mapa_ : nullptr;
}

// Compared once and kept. Without a map or a readable old copy every origin is -1, "not found", so
// callers can index it by block with no special case.
const Cotejo& Motor::Bloques::cotejo() {
  if (!cotejo_) {
    if (viejo_ && mapa_) {
      try {
        Fichero f(*viejo_, Fichero::Modo::leer);
        cotejo_ = coteja(*mapa_, f, tam_viejo_, [this] {
          if (m_.parar_.puesta()) throw Pausado();
        });
      } catch (const Error& ex) {
        m_.log_(rel_ + ": no se pudo leer la copia anterior: " + texto_fallo(ex));
      }
    }
    if (!cotejo_) cotejo_ = Cotejo{std::vector<std::int64_t>(mapa_ ? mapa_->bloques.size() : 0, -1), 0};
  }
  return *cotejo_;
}

// Counts the bytes of blocks found in the old file at another offset than their own; blocks that
// stayed put do not count.
bool Motor::Bloques::mejor_aparte(const fs::path& dest, std::int64_t tam) {
  con_viejo(dest, tam);
  const MapaBloques* m = mapa();
  std::int64_t movidos = 0;
  if (m != nullptr) {
    const Cotejo& c = cotejo();
    for (std::size_t k = 0; k < c.origen.size(); ++k) {
      if (c.origen[k] >= 0 && c.origen[k] != m->inicio(k)) movidos += m->largo(k);
    }
  }
  // Building apart costs a copy of the whole file on this disk; a few blocks that
  // moved are cheaper fetched.
  if (movidos * 64 < e_.tam) {
    // The limit is 1/64 of the file: for 67108864 bytes, at least 1048576 must have moved. Below
    // it the old copy and its offsets are forgotten, as the file is going to be changed where it
    // stands; the map is kept for the blocks in place.
    viejo_.reset();
    cotejo_.reset();
    return false;
  }
  m_.log_(rel_ + ": " + std::to_string(movidos) + " bytes de la versión anterior cambiaron de sitio: se arma aparte");
  return true;
}

// False may leave some bytes already written in `f`. That does no harm: the block counts as
// missing and is written over, or the chunk fails its MD5.
bool Motor::Bloques::copia(const fs::path& origen, std::int64_t desde, std::int64_t n, Fichero& f, std::int64_t a) {
  try {
    if (!f_viejo_) f_viejo_ = std::make_unique<Fichero>(origen, Fichero::Modo::leer);
    char* buf = bufer_del_hilo(UsoBufer::lectura, kPieza);
    for (std::int64_t hecho = 0; hecho < n;) {
      const std::size_t k = f_viejo_->lee_en(desde + hecho, buf, static_cast<std::size_t>(std::min(kPieza, n - hecho)));
      if (k == 0) return false;
      f.escribe_en(a + hecho, buf, k);
      hecho += static_cast<std::int64_t>(k);
    }
    return true;
  } catch (const Error&) {
    return false;
  }
}

// The cheap sum goes first, and xxh64 is computed only when it agrees. A match only selects the
// block; the proof is the chunk's MD5.
bool Motor::Bloques::tiene_bloque(Fichero& fichero, std::int64_t pos, std::size_t k) {
  const std::int64_t largo = mapa_->largo(k);
  if (!buf_) buf_.reset(new char[static_cast<std::size_t>(mapa_->bloque)]);
  for (std::int64_t hecho = 0; hecho < largo;) {
    const std::size_t n = fichero.lee_en(pos + hecho, buf_.get() + hecho, static_cast<std::size_t>(largo - hecho));
    if (n == 0) return false;
    hecho += static_cast<std::int64_t>(n);
  }
  SumaDebil d;
  d.actualiza(buf_.get(), static_cast<std::size_t>(largo));
  return d.valor() == mapa_->bloques[k].debil &&
         xxh64(buf_.get(), static_cast<std::size_t>(largo)) == mapa_->bloques[k].fuerte;
}

// Tries the identical copy first, then the map: blocks already in place, blocks of the old copy,
// and requests for what is left. Each false leaves `total` as it was.
bool Motor::Bloques::arma(Fichero& f, std::int64_t i, std::int64_t ini, std::int64_t largo, const std::string& esperado,
                          Md5Valor& total) {
  const std::string que = rel_ + " trozo " + std::to_string(i);
  if (copia_) {
    if (copia(*copia_, ini, largo, f, ini) && m_.prueba_trozo(f, ini, largo, esperado, total)) {
      f.vuelca();
      f.confirma();
      m_.hechos_ += largo;
      de_viejo_ += largo;
      ++armados_;
      return true;
    }
    m_.log_(que + ": la copia de '" + utf8_de_ruta(*copia_) + "' no tiene sus bytes");
    // Not tried again for the chunks that follow; this one goes on to the map.
    copia_.reset();
  }
  const MapaBloques* m = mapa();
  if (m == nullptr) return false;
  // The map's blocks divide the chunks, so the chunk is whole blocks.
  const auto k0 = static_cast<std::size_t>(ini / m->bloque);
  // Rounded up for the file's short last block: with blocks of 4096, a chunk of 10000 bytes at
  // 1048576 covers blocks 256 to 258, the last with 1808 bytes.
  const auto k1 = static_cast<std::size_t>((ini + largo + m->bloque - 1) / m->bloque);
  std::vector<char> falta(k1 - k0, 0);
  std::int64_t del_part = 0, del_viejo = 0;
  for (std::size_t k = k0; k < k1; ++k) {
    if (m_.parar_.puesta()) throw Pausado();
    const std::int64_t pos = m->inicio(k), n = m->largo(k);
    if (en_part_ && tiene_bloque(f, pos, k)) {
      del_part += n;
      continue;
    }
    if (viejo_) {
      const std::int64_t o = cotejo().origen[k];
      if (o >= 0 && copia(*viejo_, o, n, f, pos)) {
        del_viejo += n;
        continue;
      }
    }
    // Also reached when the old copy had the block but could not be read in full.
    falta[k - k0] = 1;
  }
  if (del_part + del_viejo == 0) return false;  // nothing of it at hand: one request for the chunk
  // The rest in as few requests as there are runs of missing blocks.
  std::int64_t cuenta = 0;
  try {
    for (std::size_t k = k0; k < k1;) {
      if (falta[k - k0] == 0) {
        ++k;
        continue;
      }
      // Extends the run to its last missing block: with `falta` 0 1 1 0 1 there are two requests,
      // one for the second and third blocks and one for the fifth.
      std::size_t z = k;
      while (z + 1 < k1 && falta[z + 1 - k0] != 0) ++z;
      const std::int64_t a = m->inicio(k), fin = m->inicio(z) + m->largo(z);
      std::size_t fuente = 0;
      // The run's own digest is of no use: the chunk is proven whole below.
      m_.trae(e_, f, a, fin - a, true, cuenta, fuente);
      m_.fuentes_.responde(fuente);
      k = z + 1;
    }
  } catch (const Pausado&) {
    m_.deshaz(cuenta);
    throw;
  } catch (const std::exception& ex) {
    m_.deshaz(cuenta);
    m_.log_(que + ": bloques: " + texto_fallo(ex) + "; se pide entero");
    return false;
  }
  if (!m_.prueba_trozo(f, ini, largo, esperado, total)) {
    m_.deshaz(cuenta);
    // A map (or an old copy) that misleads once is not asked again for this file:
    // what it costs stays at one chunk's worth of ranges.
    mapa_.reset();
    m_.log_(que + ": lo armado con el mapa no tiene su md5; se pide entero, y el resto sin mapa");
    return false;
  }
  f.vuelca();
  f.confirma();
  // Only the bytes not in `cuenta` are added here: a chunk of 1048576 with 65536 fetched adds
  // 983040.
  m_.hechos_ += largo - cuenta;
  de_part_ += del_part;
  de_viejo_ += del_viejo;
  bajados_ += cuenta;
  ++armados_;
  return true;
}

// `de_viejo_` joins bytes from the identical copy and from the earlier version. The bytes of the
// map itself are not in `bajados_` here, only in the Motor's count.
std::string Motor::Bloques::resumen() const {
  if (armados_ == 0) return {};
  return rel_ + ": " + std::to_string(armados_) + " trozo(s) armados: " + std::to_string(de_part_) +
         " bytes ya en su sitio, " + std::to_string(de_viejo_) + " de otra copia, " + std::to_string(bajados_) +
         " bajados";
}

}  // namespace tvh
