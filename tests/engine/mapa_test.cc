/*
 * Checks the block map from the bottom up: first the two sums it rests on, then its byte form,
 * then the search for a new file's blocks inside an old one. The sums are compared with values
 * obtained independently of the code under test. The later tests share one helper that turns a
 * string into a finished map, and the search tests write the old bytes to a temporary file and
 * compare its contents with that map.
 */
#include "engine/mapa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/cotejo.h"
#include "platform/md5_par.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

// Byte i is (7i + 3) mod 256: 3, 10, 17... The digests expected for 37 and 1000 bytes depend on
// this exact formula.
std::string patron(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 255);
  return s;
}

// Values of the reference tool (xxhsum -H1), one per path of the algorithm:
// under 4, 8 and 32 bytes, and several stripes with a tail.
TEST(Mapa, Xxh64ComoLaReferencia) {
  const std::pair<std::string, std::uint64_t> casos[] = {
      {"", 0xef46db3751d8e999ull},
      {"a", 0xd24ec4f1a98c6e5bull},
      {"abc", 0x44bc2cf5ad770999ull},
      {patron(37), 0xe32ef63802f5a3fdull},
      {patron(1000), 0x5f235fa033f1a3fbull},
  };
  for (const auto& [datos, esperado] : casos) {
    EXPECT_EQ(xxh64(datos.data(), datos.size()), esperado) << datos.size();
    Xxh64 x;
    // Pieces run 1, 4, 7, 10... up to 43, so they keep crossing the 32-byte stripes at different
    // points. `i` must advance by the piece just fed before `pieza` changes. Empty data never
    // enters the loop, which checks the value with nothing fed.
    for (std::size_t i = 0, pieza = 1; i < datos.size(); i += pieza, pieza = pieza % 41 + 3) {
      x.actualiza(datos.data() + i, std::min(pieza, datos.size() - i));
    }
    EXPECT_EQ(x.valor(), esperado) << datos.size();
  }
}

// The sums of a window are the same computed at once, in pieces, or rolled in
// from the window before it.
TEST(Mapa, SumaDebilEnPiezasYRodando) {
  const std::string d = bytes_azar(70000, 3);
  // Plain reference: `a` adds the bytes and `b` adds every partial `a`, so the first byte weighs n
  // times. Bytes 1, 2, 3 give a = 6, b = 1 + 3 + 6 = 10 and the value 0x000a0006. Wrapping at 32
  // bits is harmless because just the low 16 bits of each are kept.
  auto directa = [&](std::size_t desde, std::size_t n) {
    std::uint32_t a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a += static_cast<unsigned char>(d[desde + i]);
      b += a;
    }
    return (a & 0xffffu) | (b << 16);
  };
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 65536u + 5}) {
    SumaDebil s;
    s.actualiza(d.data(), n);
    EXPECT_EQ(s.valor(), directa(0, n)) << n;
    SumaDebil piezas;
    for (std::size_t i = 0; i < n; i += 37) piezas.actualiza(d.data() + i, std::min<std::size_t>(37, n - i));
    EXPECT_EQ(piezas.valor(), directa(0, n)) << n;
  }
  const std::uint32_t largo = 4096;
  SumaDebil s;
  s.actualiza(d.data(), largo);
  // `s` is never restarted, so an error in one step would carry into the following ones; hence the
  // ASSERT. The step takes the byte leaving, the byte entering and the window length, since the
  // leaving byte weighs `largo` times in the high half.
  for (std::size_t p = 0; p + largo < 9000; ++p) {
    s.rueda(static_cast<unsigned char>(d[p]), static_cast<unsigned char>(d[p + largo]), largo);
    ASSERT_EQ(s.valor(), directa(p + 1, largo)) << p;
  }
}

// Pieces of 100000 bytes are no multiple of a 4096-byte block, so longer inputs leave blocks split
// between calls. The MD5 of the whole data is computed apart and handed over at the end.
MapaBloques mapa_de(const std::string& datos, std::int64_t bloque) {
  ConstructorMapa c(bloque);
  for (std::size_t i = 0; i < datos.size(); i += 100000) c.actualiza(datos.data() + i, std::min<std::size_t>(100000, datos.size() - i));
  Md5Valor md5;
  md5.actualiza(datos.data(), datos.size());
  return c.termina(md5.bytes());
}

TEST(Mapa, BytesIdaYVuelta) {
  const std::string datos = bytes_azar(3 * 4096 + 100, 4);
  const MapaBloques m = mapa_de(datos, 4096);
  ASSERT_EQ(m.bloques.size(), 4u);
  EXPECT_EQ(m.largo(3), 100);
  EXPECT_EQ(m.bloques[3].fuerte, xxh64(datos.data() + 3 * 4096, 100));
  const std::string b = bytes_mapa(m);
  EXPECT_EQ(static_cast<std::int64_t>(b.size()), tam_mapa(m.tam, m.bloque));
  EXPECT_EQ(b.size(), 36u + 4 * 12);
  EXPECT_EQ(lee_mapa(b), m);

  // Overwrites four header bytes of a valid map: the block size is at 8 and the file size starts
  // at 12.
  auto con = [&](std::size_t pos, std::uint32_t v) {
    std::string x = b;
    std::memcpy(x.data() + pos, &v, 4);
    return x;
  };
  // A size of 5 * 4096 calls for five blocks while the bytes list four, so it must be refused.
  const std::pair<const char*, std::string> malos[] = {
      {"vacío", ""},
      {"otra firma", "TVHMAPA2" + b.substr(8)},
      {"cortado", b.substr(0, b.size() - 1)},
      {"sobra", b + "x"},
      {"sin bloques", b.substr(0, 36)},
      {"bloque que no es potencia de dos", con(8, 6000)},
      {"bloque pequeño", con(8, 2048)},
      {"bloque enorme", con(8, 32u << 20)},
      {"tamaño que no cuadra", con(12, 5 * 4096)},
      {"tamaño imposible", con(16, 0x7fffffffu)},
  };
  for (const auto& [nombre, texto] : malos) EXPECT_FALSE(lee_mapa(texto).has_value()) << nombre;
  EXPECT_EQ(ruta_mapa("0123456789abcdef0123456789abcdef"), "01/0123456789abcdef0123456789abcdef.mapa");
}

// Where the blocks of the new bytes are in the old ones, for each shape a new
// version takes; every origin found holds the block's bytes.
TEST(Mapa, CotejoEncuentraLosBloquesDondeEsten) {
  constexpr std::int64_t B = 4096;
  const std::string base = bytes_azar(40 * B + 1234, 5), otro = bytes_azar(3 * B, 6);
  struct Caso {
    const char* nombre;
    std::string viejo, nuevo;
    std::int64_t faltan_max;  // bytes of the new file not found
  };
  // Limits count whole blocks touched by a change: B bytes rewritten at 10 * B + 7 spoil blocks 10
  // and 11, hence 2 * B. In the reordered case the second half lands 1234 bytes off the block
  // grid: new block 21 comes from old offset 4096 - 1234 = 2862, so looking at multiples of B
  // alone would miss it.
  const Caso casos[] = {
      {"igual", base, base, 0},
      {"edición", base, base.substr(0, 10 * B + 7) + otro.substr(0, B) + base.substr(11 * B + 7), 2 * B},
      {"añadido", base, base + otro, 3 * B + B},
      {"inserción", base, base.substr(0, 5 * B + 99) + otro + base.substr(5 * B + 99), 4 * B + B},
      {"recorte", base, base.substr(0, 30 * B + 17), B},
      {"borrado", base, base.substr(0, 3 * B + 5) + base.substr(9 * B + 5), 2 * B},
      {"reordenado", base, base.substr(20 * B) + base.substr(0, 20 * B), 2 * B},
      {"nada en común", otro, base, static_cast<std::int64_t>(base.size())},
      {"viejo vacío", "", base, static_cast<std::int64_t>(base.size())},
      {"ceros", std::string(20 * B, '\0'), std::string(7 * B, '\0') + otro + std::string(9 * B, '\0'), 3 * B},
  };
  CarpetaTemporal t;
  for (const Caso& c : casos) {
    escribe(t / "viejo", c.viejo);
    const MapaBloques m = mapa_de(c.nuevo, B);
    Fichero f(t / "viejo", Fichero::Modo::leer);
    int miradas = 0;
    const Cotejo r = coteja(m, f, static_cast<std::int64_t>(c.viejo.size()), [&] { ++miradas; });
    std::int64_t faltan = 0;
    for (std::size_t k = 0; k < m.bloques.size(); ++k) {
      // A negative origin means the block was not found.
      if (r.origen[k] < 0) {
        faltan += m.largo(k);
        continue;
      }
      ASSERT_EQ(c.viejo.substr(static_cast<std::size_t>(r.origen[k]), static_cast<std::size_t>(m.largo(k))),
                c.nuevo.substr(static_cast<std::size_t>(m.inicio(k)), static_cast<std::size_t>(m.largo(k))))
          << c.nombre << " block " << k;
    }
    EXPECT_LE(faltan, c.faltan_max) << c.nombre;
    EXPECT_EQ(r.bytes_hallados + faltan, m.tam) << c.nombre;
  }
}

// A map whose sums are someone else's finds nothing, and one naming blocks the
// old file has at other places is only a list of candidates to prove.
TEST(Mapa, CotejoConMapaAjenoNoHallaNada) {
  CarpetaTemporal t;
  const std::string viejo = bytes_azar(64 * 4096, 7);
  escribe(t / "viejo", viejo);
  // Same length and block size as the old file, so the sums alone tell them apart.
  MapaBloques m = mapa_de(bytes_azar(64 * 4096, 8), 4096);
  Fichero f(t / "viejo", Fichero::Modo::leer);
  const Cotejo r = coteja(m, f, static_cast<std::int64_t>(viejo.size()));
  EXPECT_EQ(r.bytes_hallados, 0);
}

}  // namespace
}  // namespace tvh::prueba
