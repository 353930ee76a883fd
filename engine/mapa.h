// Block maps: what a launcher needs to find, anywhere in the old copy of a file,
// the blocks the new one shares with it. For each block of a size the map states,
// a weak checksum that rolls one byte at a time (rsync's) and a strong digest
// (XXH64). Published beside the manifest and named by the file's digest; a map is
// never trusted: every chunk it helps to build is proven by the manifest's MD5.
//
// Layout (little-endian), exactly 36 + 12 * n bytes:
//   "TVHMAPA1"                 8 bytes
//   block size                 u32, a power of two from 4 KiB to 16 MiB
//   file size                  u64
//   file MD5                   16 bytes
//   n = ceil(size / block) x { weak u32, strong u64 }
// Block k covers bytes k * block to min(size, (k + 1) * block) - 1; the last may be
// shorter, and its sums are over its own length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvh {

inline constexpr std::int64_t kBloqueMinimo = 4096;
inline constexpr std::int64_t kBloqueMaximo = std::int64_t{16} << 20;
// 128 KiB: an edit costs at most a block on either side, and the map 12 bytes per
// block (under 0.01 % of the file).
inline constexpr std::int64_t kBloqueDefecto = 131072;
inline constexpr std::size_t kCabeceraMapa = 36;
inline constexpr std::size_t kRegistroMapa = 12;

// XXH64 with seed 0, in pieces.
class Xxh64 {
 public:
  void actualiza(const void* datos, std::size_t n);
  std::uint64_t valor() const;

 private:
  std::uint64_t v_[4] = {0x60ea27eeadc0b5d6ull, 0xc2b2ae3d27d4eb4full, 0, 0x61c8864e7a143579ull};
  std::uint64_t n_ = 0;
  unsigned char resto_[32] = {};
};
std::uint64_t xxh64(const void* datos, std::size_t n);

// rsync's rolling checksum over a window of bytes: a = the sum of the bytes, b =
// the sum of the running sums, both modulo 2^16; the value is a + 2^16 b.
struct SumaDebil {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  // The window grows by `n` bytes at its end.
  void actualiza(const void* datos, std::size_t n);
  // The window of `largo` bytes moves one byte on: `sale` leaves it, `entra` joins.
  void rueda(unsigned char sale, unsigned char entra, std::uint32_t largo) {
    a += static_cast<std::uint32_t>(entra) - sale;
    b += a - largo * sale;
  }
  std::uint32_t valor() const { return (a & 0xffffu) | (b << 16); }
};

struct HuellaBloque {
  std::uint32_t debil = 0;
  std::uint64_t fuerte = 0;
  bool operator==(const HuellaBloque&) const = default;
};

struct MapaBloques {
  std::int64_t bloque = 0;
  std::int64_t tam = 0;
  std::array<std::uint8_t, 16> md5{};
  std::vector<HuellaBloque> bloques;

  std::int64_t inicio(std::size_t k) const { return static_cast<std::int64_t>(k) * bloque; }
  std::int64_t largo(std::size_t k) const;
  bool operator==(const MapaBloques&) const = default;
};

// The exact size of a map of a file of `tam` bytes in blocks of `bloque`.
std::int64_t tam_mapa(std::int64_t tam, std::int64_t bloque);
// The largest map any file of `tam` bytes can have (the smallest block).
std::int64_t tam_mapa_maximo(std::int64_t tam);

// The map in `bytes`, or none when they are not exactly a map of the layout above.
// Never throws: a map comes from outside.
std::optional<MapaBloques> lee_mapa(std::string_view bytes);
std::string bytes_mapa(const MapaBloques& mapa);

// A file's map from its bytes, fed in order in pieces of any size.
class ConstructorMapa {
 public:
  explicit ConstructorMapa(std::int64_t bloque) : bloque_(bloque) {}
  void actualiza(const void* datos, std::size_t n);
  // The map, once the whole file was fed.
  MapaBloques termina(const std::array<std::uint8_t, 16>& md5);

 private:
  void cierra_bloque();
  std::int64_t bloque_;
  std::int64_t visto_ = 0;
  std::int64_t en_bloque_ = 0;
  SumaDebil debil_;
  Xxh64 fuerte_;
  std::vector<HuellaBloque> hechos_;
};

// A map's name in the maps' folder beside the manifest (`<manifest>.mapas/`):
// by the file's digest, as "xx/<md5>.mapa".
std::string ruta_mapa(std::string_view md5_hex);

}  // namespace tvh
