#include "tools/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/error.h"

namespace tvh {

std::string gzip(std::string_view datos) {
  z_stream z{};
  // 15 bits of window plus 16: a gzip wrapper instead of zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Error("no se pudo comprimir el manifest (zlib)");
  }
  struct Cierre {
    z_stream& z;
    ~Cierre() { deflateEnd(&z); }
  } cierre{z};
  // No time, no name; 255 is "unknown system", where zlib would write the one it
  // was built for.
  gz_header cabecera{};
  cabecera.os = 255;
  deflateSetHeader(&z, &cabecera);

  std::string salida;
  salida.resize(static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(std::min<std::size_t>(
                                                          datos.size(), std::numeric_limits<uLong>::max())))) +
                64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
  std::size_t pendiente = datos.size();
  std::size_t hecho = 0;
  int r = Z_OK;
  do {
    // zlib counts in 32-bit units: a large input goes in slices.
    const auto entra = static_cast<uInt>(std::min<std::size_t>(pendiente, std::numeric_limits<uInt>::max()));
    z.avail_in = entra;
    pendiente -= entra;
    do {
      if (hecho == salida.size()) salida.resize(salida.size() * 2);
      const auto cabe = static_cast<uInt>(std::min<std::size_t>(salida.size() - hecho, std::numeric_limits<uInt>::max()));
      z.next_out = reinterpret_cast<Bytef*>(salida.data() + hecho);
      z.avail_out = cabe;
      r = deflate(&z, pendiente == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (r == Z_STREAM_ERROR) throw Error("no se pudo comprimir el manifest (zlib)");
      hecho += cabe - z.avail_out;
    } while (r != Z_STREAM_END && (z.avail_out == 0 || z.avail_in > 0));
  } while (pendiente > 0);
  if (r != Z_STREAM_END) throw Error("no se pudo comprimir el manifest (zlib)");
  salida.resize(hecho);
  return salida;
}

}  // namespace tvh
