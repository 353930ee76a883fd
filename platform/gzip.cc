#include "platform/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "platform/error.h"

namespace tvh {

std::string descomprime_gzip(std::string_view datos, std::size_t maximo) {
  std::string salida;
  // A gzip member ends with its text's length modulo 2^32: when it is one the
  // caller takes, the text lands in one block instead of doubling.
  if (datos.size() >= 18) {
    const auto* u = reinterpret_cast<const unsigned char*>(datos.data() + datos.size() - 4);
    const std::size_t isize = static_cast<std::size_t>(u[0]) | static_cast<std::size_t>(u[1]) << 8 |
                              static_cast<std::size_t>(u[2]) << 16 | static_cast<std::size_t>(u[3]) << 24;
    if (isize <= maximo) salida.reserve(isize);
  }
  while (!datos.empty()) {
    z_stream z{};
    // 15 bits of window plus 16: a gzip wrapper only.
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw Error("no se pudo descomprimir (zlib)");
    struct Cierre {
      z_stream& z;
      ~Cierre() { inflateEnd(&z); }
    } cierre{z};
    const std::size_t entrada = std::min<std::size_t>(datos.size(), std::numeric_limits<uInt>::max());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
    z.avail_in = static_cast<uInt>(entrada);
    char bloque[65536];
    int r = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(bloque);
      z.avail_out = sizeof bloque;
      r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) {
        throw Error(std::string("datos comprimidos no válidos (") + (z.msg != nullptr ? z.msg : "zlib") + ")");
      }
      const std::size_t hechos = sizeof bloque - z.avail_out;
      if (salida.size() + hechos > maximo) {
        throw Error("respuesta demasiado grande (más de " + texto_limite(maximo) + ")", Causa::demasiado_grande);
      }
      salida.append(bloque, hechos);
      if (r == Z_OK && hechos == 0 && z.avail_in == 0) {
        throw Error("datos comprimidos no válidos (cortados antes del final)");
      }
    } while (r != Z_STREAM_END);
    datos.remove_prefix(entrada - z.avail_in);
  }
  return salida;
}

}  // namespace tvh
