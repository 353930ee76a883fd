// Decoding a gzip body: whole, in several members, and never past its cap.
#include "platform/gzip.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {


TEST(Gzip, DescomprimeLoQueSeComprimio) {
  const std::string texto = prueba::bytes_azar(300000, 3) + std::string(1 << 20, 'a');
  EXPECT_EQ(descomprime_gzip(prueba::comprime_gzip(texto), 64 << 20), texto);
  EXPECT_EQ(descomprime_gzip(prueba::comprime_gzip(""), 10), "");
  // Members one after another read as one body (RFC 1952).
  EXPECT_EQ(descomprime_gzip(prueba::comprime_gzip("ab") + prueba::comprime_gzip("cd"), 10), "abcd");
}

TEST(Gzip, DatosRotosOCortadosOGrandesFallan) {
  const std::string texto(1 << 20, 'x');
  const std::string z = prueba::comprime_gzip(texto);
  auto error = [](std::string_view d, std::size_t maximo) {
    return prueba::error_de([&] { descomprime_gzip(d, maximo); });
  };
  EXPECT_EQ(error(z.substr(0, z.size() / 2), 64 << 20).rfind("datos comprimidos no válidos (", 0), 0u);
  EXPECT_EQ(error("no es gzip", 64 << 20).rfind("datos comprimidos no válidos (", 0), 0u);
  std::string danado = z;
  danado[danado.size() - 6] ^= 0x55;  // the trailer's checksum
  EXPECT_EQ(error(danado, 64 << 20).rfind("datos comprimidos no válidos (", 0), 0u);
  // A megabyte from a thousand bytes: the cap holds whatever the ratio.
  EXPECT_EQ(error(z, 1000 * 1000), "respuesta demasiado grande (más de 1000000 bytes)");
  // The cause, not the wording, is what callers tell this failure by.
  try {
    descomprime_gzip(z, 1000 * 1000);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.causa(), Causa::demasiado_grande);
  }
  try {
    descomprime_gzip("no es gzip", 1000);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.causa(), Causa::otra);
  }
}

}  // namespace
}  // namespace tvh
