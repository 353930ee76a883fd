// Decoding a gzip body: whole, in several members, and never past its cap.
#include "platform/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/error.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

std::string comprime(std::string_view datos) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string salida(deflateBound(&z, static_cast<uLong>(datos.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
  z.avail_in = static_cast<uInt>(datos.size());
  z.next_out = reinterpret_cast<Bytef*>(salida.data());
  z.avail_out = static_cast<uInt>(salida.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  salida.resize(z.total_out);
  deflateEnd(&z);
  return salida;
}

TEST(Gzip, DescomprimeLoQueSeComprimio) {
  const std::string texto = prueba::bytes_azar(300000, 3) + std::string(1 << 20, 'a');
  EXPECT_EQ(descomprime_gzip(comprime(texto), 64 << 20), texto);
  EXPECT_EQ(descomprime_gzip(comprime(""), 10), "");
  // Members one after another read as one body (RFC 1952).
  EXPECT_EQ(descomprime_gzip(comprime("ab") + comprime("cd"), 10), "abcd");
}

TEST(Gzip, DatosRotosOCortadosOGrandesFallan) {
  const std::string texto(1 << 20, 'x');
  const std::string z = comprime(texto);
  auto error = [](std::string_view d, std::size_t maximo) {
    return prueba::error_de([&] { descomprime_gzip(d, maximo); });
  };
  EXPECT_EQ(error(z.substr(0, z.size() / 2), 64 << 20).rfind("datos comprimidos no válidos (", 0), 0u);
  EXPECT_EQ(error("no es gzip", 64 << 20).rfind("datos comprimidos no válidos (", 0), 0u);
  std::string danado = z;
  danado[danado.size() - 6] ^= 0x55;  // the trailer's checksum
  EXPECT_EQ(error(danado, 64 << 20).rfind("datos comprimidos no válidos (", 0), 0u);
  // A megabyte from a thousand bytes: the cap holds whatever the ratio.
  EXPECT_EQ(error(z, 1000 * 1000), "respuesta demasiado grande (más de 0 MiB)");
}

}  // namespace
}  // namespace tvh
