// Block maps: their two sums and their bytes.
#include "engine/mapa.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvh {

// Computes the two sums of each block of a file and converts the resulting map to and from its
// binary layout. ConstructorMapa cuts the incoming bytes at block boundaries and feeds each piece
// to both SumaDebil and Xxh64, which keep their state between calls, so the size of the pieces
// does not alter the result. bytes_mapa writes a finished map, and lee_mapa accepts bytes only if
// their length is what tam_mapa gives for the sizes in their header. Integers are copied in host
// order, hence the assertion.
static_assert(std::endian::native == std::endian::little, "los mapas se leen como palabras little-endian");

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ull;
constexpr char kFirma[8] = {'T', 'V', 'H', 'M', 'A', 'P', 'A', '1'};

// memcpy because `p` may have any alignment: callers read from the middle of buffers and from
// 12-byte records.
std::uint64_t lee64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t lee32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t ronda(std::uint64_t acc, std::uint64_t dato) { return std::rotl(acc + dato * P2, 31) * P1; }
std::uint64_t mezcla(std::uint64_t h, std::uint64_t v) { return (h ^ ronda(0, v)) * P1 + P4; }

void pon32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void pon64(std::string& s, std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

}  // namespace

// Bytes that do not fill a 32-byte stripe wait in resto_, and n_ % 32 says how many. Feeding 20
// and then 50 bytes completes the first stripe with 12, consumes another 32 and leaves 6, which is
// 70 % 32.
void Xxh64::actualiza(const void* datos, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(datos);
  const auto lleno = static_cast<std::size_t>(n_ % 32);
  n_ += n;
  if (lleno + n < 32) {
    std::memcpy(resto_ + lleno, p, n);
    return;
  }
  std::uint64_t v0 = v_[0], v1 = v_[1], v2 = v_[2], v3 = v_[3];
  if (lleno > 0) {
    std::memcpy(resto_ + lleno, p, 32 - lleno);
    p += 32 - lleno;
    n -= 32 - lleno;
    v0 = ronda(v0, lee64(resto_));
    v1 = ronda(v1, lee64(resto_ + 8));
    v2 = ronda(v2, lee64(resto_ + 16));
    v3 = ronda(v3, lee64(resto_ + 24));
  }
  for (; n >= 32; n -= 32, p += 32) {
    v0 = ronda(v0, lee64(p));
    v1 = ronda(v1, lee64(p + 8));
    v2 = ronda(v2, lee64(p + 16));
    v3 = ronda(v3, lee64(p + 24));
  }
  v_[0] = v0;
  v_[1] = v1;
  v_[2] = v2;
  v_[3] = v3;
  std::memcpy(resto_, p, n);
}

// Changes no state, so it can be asked midway and feeding can go on.
std::uint64_t Xxh64::valor() const {
  std::uint64_t h;
  if (n_ >= 32) {
    h = std::rotl(v_[0], 1) + std::rotl(v_[1], 7) + std::rotl(v_[2], 12) + std::rotl(v_[3], 18);
    for (std::uint64_t v : v_) h = mezcla(h, v);
  } else {
    // Under 32 bytes no stripe was mixed, so the lanes hold only their starting values and are
    // left out.
    h = P5;
  }
  h += n_;
  const unsigned char* p = resto_;
  std::size_t n = static_cast<std::size_t>(n_ % 32);
  // The leftover goes in by eights, then at most one four, then single bytes: 6 bytes take one
  // four and two singles. The order is part of the digest.
  for (; n >= 8; n -= 8, p += 8) h = std::rotl(h ^ ronda(0, lee64(p)), 27) * P1 + P4;
  if (n >= 4) {
    h = std::rotl(h ^ (static_cast<std::uint64_t>(lee32(p)) * P1), 23) * P2 + P3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) h = std::rotl(h ^ (*p * P5), 11) * P1;
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

std::uint64_t xxh64(const void* datos, std::size_t n) {
  Xxh64 x;
  x.actualiza(datos, n);
  return x.valor();
}

void SumaDebil::actualiza(const void* datos, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(datos);
  std::uint32_t sa = a, sb = b;
#if defined(__SSE2__)
  // 16 bytes at a time, as zlib's Adler-32 does: the byte sums (psadbw), the sums
  // weighted 16..1 within each vector (pmaddwd), and the running sum before each
  // vector, which counts 16 times. Only the low 16 bits of each sum matter, and
  // 32-bit lanes keep those exact whatever wraps.
  const std::size_t vectores = n / 16;
  for (std::size_t hecho = 0; hecho < vectores;) {
    const std::size_t tanda = std::min<std::size_t>(vectores - hecho, 4096);
    const __m128i cero = _mm_setzero_si128();
    const __m128i pesos_bajos = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);
    const __m128i pesos_altos = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);
    __m128i suma = cero, previas = cero, pesadas = cero;
    for (std::size_t j = 0; j < tanda; ++j, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Must come before `suma` takes in this vector: previas counts only the bytes of earlier
      // vectors in the batch.
      previas = _mm_add_epi32(previas, suma);
      suma = _mm_add_epi32(suma, _mm_sad_epu8(v, cero));
      pesadas = _mm_add_epi32(pesadas, _mm_madd_epi16(_mm_unpacklo_epi8(v, cero), pesos_bajos));
      pesadas = _mm_add_epi32(pesadas, _mm_madd_epi16(_mm_unpackhi_epi8(v, cero), pesos_altos));
    }
    alignas(16) std::uint32_t s[4], pr[4], w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), suma);
    _mm_store_si128(reinterpret_cast<__m128i*>(pr), previas);
    _mm_store_si128(reinterpret_cast<__m128i*>(w), pesadas);
    // psadbw leaves its sums in lanes 0 and 2.
    const std::uint32_t bytes = s[0] + s[2];
    const std::uint32_t antes = pr[0] + pr[2];
    // Uses `sa` as it was before the batch, so it must precede the next line. One vector of
    // sixteen 1s with sa = 5 adds 80 + 0 + 136 to sb, as sixteen single steps would.
    sb += 16u * static_cast<std::uint32_t>(tanda) * sa + 16u * antes + (w[0] + w[1] + w[2] + w[3]);
    sa += bytes;
    hecho += tanda;
  }
  n %= 16;
#endif
  // The tail under 16 bytes, or everything without SSE2. Bytes 1, 2, 3 from zero give a = 6 and b
  // = 1 + 3 + 6 = 10.
  for (; n > 0; --n, ++p) {
    sa += *p;
    sb += sa;
  }
  a = sa;
  b = sb;
}

// `k` must be a block of the map. With 10000 bytes in blocks of 4096, block 2 starts at 8192 and
// has 1808.
std::int64_t MapaBloques::largo(std::size_t k) const { return std::min(bloque, tam - inicio(k)); }

// The division rounds up and `bloque` must not be zero: 10000 bytes in blocks of 4096 make 3
// records, 72 bytes in all; an empty file has just the 36-byte header.
std::int64_t tam_mapa(std::int64_t tam, std::int64_t bloque) {
  return static_cast<std::int64_t>(kCabeceraMapa) +
         static_cast<std::int64_t>(kRegistroMapa) * ((tam + bloque - 1) / bloque);
}

std::int64_t tam_mapa_maximo(std::int64_t tam) { return tam_mapa(tam, kBloqueMinimo); }

std::optional<MapaBloques> lee_mapa(std::string_view bytes) {
  // The length is tested first, so the signature and the fixed header fields are read within
  // bounds.
  if (bytes.size() < kCabeceraMapa || std::memcmp(bytes.data(), kFirma, 8) != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  MapaBloques m;
  m.bloque = lee32(p + 8);
  const std::uint64_t tam = lee64(p + 12);
  if (m.bloque < kBloqueMinimo || m.bloque > kBloqueMaximo || !std::has_single_bit(static_cast<std::uint64_t>(m.bloque))) {
    return std::nullopt;
  }
  // Sizes a file can have (and whose map's size cannot overflow).
  if (tam > (std::uint64_t{1} << 50)) return std::nullopt;
  m.tam = static_cast<std::int64_t>(tam);
  // Refuses truncated maps and trailing bytes alike. It also ties the record count to bytes really
  // present, so a header cannot cause a larger allocation or a read past the end.
  if (static_cast<std::uint64_t>(tam_mapa(m.tam, m.bloque)) != bytes.size()) return std::nullopt;
  std::memcpy(m.md5.data(), p + 20, 16);
  const std::size_t n = (bytes.size() - kCabeceraMapa) / kRegistroMapa;
  m.bloques.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned char* r = p + kCabeceraMapa + k * kRegistroMapa;
    m.bloques[k] = HuellaBloque{lee32(r), lee64(r + 4)};
  }
  return m;
}

// Checks nothing: lee_mapa takes the result back only if the block size is a permitted one and
// `bloques` has exactly the records that `tam` calls for.
std::string bytes_mapa(const MapaBloques& mapa) {
  std::string s(kFirma, 8);
  s.reserve(static_cast<std::size_t>(tam_mapa(mapa.tam, mapa.bloque)));
  pon32(s, static_cast<std::uint32_t>(mapa.bloque));
  pon64(s, static_cast<std::uint64_t>(mapa.tam));
  s.append(reinterpret_cast<const char*>(mapa.md5.data()), 16);
  for (const HuellaBloque& h : mapa.bloques) {
    pon32(s, h.debil);
    pon64(s, h.fuerte);
  }
  return s;
}

void ConstructorMapa::cierra_bloque() {
  hechos_.push_back(HuellaBloque{debil_.valor(), fuerte_.valor()});
  debil_ = SumaDebil{};
  fuerte_ = Xxh64{};
  en_bloque_ = 0;
}

// Needs a positive block size. A block is closed as soon as it fills, so between calls en_bloque_
// stays below bloque_: 6000 bytes in blocks of 4096 close one and leave 1904 pending.
void ConstructorMapa::actualiza(const void* datos, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(datos);
  visto_ += static_cast<std::int64_t>(n);
  while (n > 0) {
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), bloque_ - en_bloque_));
    debil_.actualiza(p, k);
    fuerte_.actualiza(p, k);
    en_bloque_ += static_cast<std::int64_t>(k);
    p += k;
    n -= k;
    if (en_bloque_ == bloque_) cierra_bloque();
  }
}

MapaBloques ConstructorMapa::termina(const std::array<std::uint8_t, 16>& md5) {
  // Only a short last block is still open here; a size that is an exact multiple, or an empty
  // file, adds no record.
  if (en_bloque_ > 0) cierra_bloque();
  MapaBloques m;
  m.bloque = bloque_;
  m.tam = visto_;
  m.md5 = md5;
  // Hands the records over, so the builder is spent after this call.
  m.bloques = std::move(hechos_);
  return m;
}

std::string ruta_mapa(std::string_view md5_hex) {
  std::string r(md5_hex.substr(0, 2));
  r += '/';
  r += md5_hex;
  r += ".mapa";
  return r;
}

}  // namespace tvh
