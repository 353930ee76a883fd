// MD5 as RFC 1321 gives it; the two-chain form runs both computations' steps side
// by side on their own message blocks.
#include "platform/md5_par.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tvh {

// Computes MD5 over input that arrives in pieces, for one running digest or for two fed the same
// bytes. An update first tops up the unfinished block in parcial_, then hashes whole blocks
// straight from the input, and keeps the tail in parcial_ for next time. The byte count n_ grows
// last, since completa works out the fill of parcial_ from the old count. Reading a digest pads a
// copy, so the original can go on taking data. Message words, the length and the digest are moved
// with memcpy, which gives MD5's byte order only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "los bloques se leen como palabras little-endian");

namespace {

using u32 = std::uint32_t;

// Picks bits without a NOT: where b has a 1 the result takes c's bit, elsewhere d's. TVH_F2 does
// the same with d choosing between b and c.
#define TVH_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define TVH_F2(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define TVH_F3(b, c, d) ((b) ^ (c) ^ (d))
#define TVH_F4(b, c, d) ((c) ^ ((b) | ~(d)))
// Expands to two statements, so it cannot stand as the body of an unbraced if. The sums rely on
// u32 wrapping modulo 2^32.
#define TVH_PASO(F, a, b, c, d, x, k, s) \
  a += F(b, c, d) + (x) + (k);           \
  a = std::rotl(a, s) + b;
// One step for every chain: chain 0 reads m0, chain 1 m1.
#define TVH_PASO1(F, a, b, c, d, k, s, g) TVH_PASO(F, a##0, b##0, c##0, d##0, m0[g], k, s)
// The ## pasting ties these macros to their caller's locals: a0 to d0 and m0, plus a1 to d1 and m1
// here. Renaming one of those breaks the expansion.
#define TVH_PASO2(F, a, b, c, d, k, s, g) \
  TVH_PASO(F, a##0, b##0, c##0, d##0, m0[g], k, s) TVH_PASO(F, a##1, b##1, c##1, d##1, m1[g], k, s)
// Four rounds of 16 steps. Instead of moving values between registers, each step names them
// rotated by one place (a, d, c, b are updated in turn), so after 64 steps every name is back in
// its own role. The last argument is the message word: in order in the first round, then stepping
// by 5, 3 and 7 modulo 16 from 1, 5 and 0.
#define TVH_RONDAS(P)                                                                                  \
  P(TVH_F1, a, b, c, d, 0xd76aa478u, 7, 0) P(TVH_F1, d, a, b, c, 0xe8c7b756u, 12, 1)                  \
  P(TVH_F1, c, d, a, b, 0x242070dbu, 17, 2) P(TVH_F1, b, c, d, a, 0xc1bdceeeu, 22, 3)                 \
  P(TVH_F1, a, b, c, d, 0xf57c0fafu, 7, 4) P(TVH_F1, d, a, b, c, 0x4787c62au, 12, 5)                  \
  P(TVH_F1, c, d, a, b, 0xa8304613u, 17, 6) P(TVH_F1, b, c, d, a, 0xfd469501u, 22, 7)                 \
  P(TVH_F1, a, b, c, d, 0x698098d8u, 7, 8) P(TVH_F1, d, a, b, c, 0x8b44f7afu, 12, 9)                  \
  P(TVH_F1, c, d, a, b, 0xffff5bb1u, 17, 10) P(TVH_F1, b, c, d, a, 0x895cd7beu, 22, 11)               \
  P(TVH_F1, a, b, c, d, 0x6b901122u, 7, 12) P(TVH_F1, d, a, b, c, 0xfd987193u, 12, 13)                \
  P(TVH_F1, c, d, a, b, 0xa679438eu, 17, 14) P(TVH_F1, b, c, d, a, 0x49b40821u, 22, 15)               \
  P(TVH_F2, a, b, c, d, 0xf61e2562u, 5, 1) P(TVH_F2, d, a, b, c, 0xc040b340u, 9, 6)                   \
  P(TVH_F2, c, d, a, b, 0x265e5a51u, 14, 11) P(TVH_F2, b, c, d, a, 0xe9b6c7aau, 20, 0)                \
  P(TVH_F2, a, b, c, d, 0xd62f105du, 5, 5) P(TVH_F2, d, a, b, c, 0x02441453u, 9, 10)                  \
  P(TVH_F2, c, d, a, b, 0xd8a1e681u, 14, 15) P(TVH_F2, b, c, d, a, 0xe7d3fbc8u, 20, 4)                \
  P(TVH_F2, a, b, c, d, 0x21e1cde6u, 5, 9) P(TVH_F2, d, a, b, c, 0xc33707d6u, 9, 14)                  \
  P(TVH_F2, c, d, a, b, 0xf4d50d87u, 14, 3) P(TVH_F2, b, c, d, a, 0x455a14edu, 20, 8)                 \
  P(TVH_F2, a, b, c, d, 0xa9e3e905u, 5, 13) P(TVH_F2, d, a, b, c, 0xfcefa3f8u, 9, 2)                  \
  P(TVH_F2, c, d, a, b, 0x676f02d9u, 14, 7) P(TVH_F2, b, c, d, a, 0x8d2a4c8au, 20, 12)                \
  P(TVH_F3, a, b, c, d, 0xfffa3942u, 4, 5) P(TVH_F3, d, a, b, c, 0x8771f681u, 11, 8)                  \
  P(TVH_F3, c, d, a, b, 0x6d9d6122u, 16, 11) P(TVH_F3, b, c, d, a, 0xfde5380cu, 23, 14)               \
  P(TVH_F3, a, b, c, d, 0xa4beea44u, 4, 1) P(TVH_F3, d, a, b, c, 0x4bdecfa9u, 11, 4)                  \
  P(TVH_F3, c, d, a, b, 0xf6bb4b60u, 16, 7) P(TVH_F3, b, c, d, a, 0xbebfbc70u, 23, 10)                \
  P(TVH_F3, a, b, c, d, 0x289b7ec6u, 4, 13) P(TVH_F3, d, a, b, c, 0xeaa127fau, 11, 0)                 \
  P(TVH_F3, c, d, a, b, 0xd4ef3085u, 16, 3) P(TVH_F3, b, c, d, a, 0x04881d05u, 23, 6)                 \
  P(TVH_F3, a, b, c, d, 0xd9d4d039u, 4, 9) P(TVH_F3, d, a, b, c, 0xe6db99e5u, 11, 12)                 \
  P(TVH_F3, c, d, a, b, 0x1fa27cf8u, 16, 15) P(TVH_F3, b, c, d, a, 0xc4ac5665u, 23, 2)                \
  P(TVH_F4, a, b, c, d, 0xf4292244u, 6, 0) P(TVH_F4, d, a, b, c, 0x432aff97u, 10, 7)                  \
  P(TVH_F4, c, d, a, b, 0xab9423a7u, 15, 14) P(TVH_F4, b, c, d, a, 0xfc93a039u, 21, 5)                \
  P(TVH_F4, a, b, c, d, 0x655b59c3u, 6, 12) P(TVH_F4, d, a, b, c, 0x8f0ccc92u, 10, 3)                 \
  P(TVH_F4, c, d, a, b, 0xffeff47du, 15, 10) P(TVH_F4, b, c, d, a, 0x85845dd1u, 21, 1)                \
  P(TVH_F4, a, b, c, d, 0x6fa87e4fu, 6, 8) P(TVH_F4, d, a, b, c, 0xfe2ce6e0u, 10, 15)                 \
  P(TVH_F4, c, d, a, b, 0xa3014314u, 15, 6) P(TVH_F4, b, c, d, a, 0x4e0811a1u, 21, 13)                \
  P(TVH_F4, a, b, c, d, 0xf7537e82u, 6, 4) P(TVH_F4, d, a, b, c, 0xbd3af235u, 10, 11)                 \
  P(TVH_F4, c, d, a, b, 0x2ad7d2bbu, 15, 2) P(TVH_F4, b, c, d, a, 0xeb86d391u, 21, 9)

// n counts 64-byte blocks, not bytes; zero leaves h as it was. p needs no alignment, as each block
// is copied into m0 first.
void bloques1(u32* h, const std::uint8_t* p, std::size_t n) {
  u32 a0 = h[0], b0 = h[1], c0 = h[2], d0 = h[3];
  for (; n > 0; --n, p += 64) {
    u32 m0[16];
    std::memcpy(m0, p, 64);
    // The state before the block, added back after the 64 steps.
    const u32 a = a0, b = b0, c = c0, d = d0;
    TVH_RONDAS(TVH_PASO1)
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  h[0] = a0;
  h[1] = b0;
  h[2] = c0;
  h[3] = d0;
}

// Both chains' steps in one body: the processor runs the two independent chains
// side by side.
void bloques2(u32* ha, u32* hb, const std::uint8_t* pa, const std::uint8_t* pb, std::size_t n) {
  u32 a0 = ha[0], b0 = ha[1], c0 = ha[2], d0 = ha[3];
  u32 a1 = hb[0], b1 = hb[1], c1 = hb[2], d1 = hb[3];
  for (; n > 0; --n, pa += 64, pb += 64) {
    u32 m0[16], m1[16];
    std::memcpy(m0, pa, 64);
    std::memcpy(m1, pb, 64);
    // a to d keep chain 0's state before the block, and e, f, g, k keep chain 1's.
    const u32 a = a0, b = b0, c = c0, d = d0, e = a1, f = b1, g = c1, k = d1;
    TVH_RONDAS(TVH_PASO2)
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
    a1 += e;
    b1 += f;
    c1 += g;
    d1 += k;
  }
  ha[0] = a0;
  ha[1] = b0;
  ha[2] = c0;
  ha[3] = d0;
  hb[0] = a1;
  hb[1] = b1;
  hb[2] = c1;
  hb[3] = d1;
}

}  // namespace

// Returns how many input bytes went into parcial_; the state changes only if they filled it. n_ is
// left to the caller. With no partial block it takes nothing, so whole blocks skip the copy.
std::size_t Md5Valor::completa(const std::uint8_t* p, std::size_t n) {
  const auto lleno = static_cast<std::size_t>(n_ % 64);
  if (lleno == 0) return 0;
  const std::size_t k = std::min(64 - lleno, n);
  std::memcpy(parcial_ + lleno, p, k);
  if (lleno + k == 64) bloques1(h_, parcial_, 1);
  return k;
}

// Needs parcial_ to be empty or just hashed, because the tail overwrites it from the start. With n
// = 150, two blocks are hashed and the 22 bytes from offset 128 are kept.
void Md5Valor::sigue(const std::uint8_t* p, std::size_t n) {
  bloques1(h_, p, n / 64);
  std::memcpy(parcial_, p + n / 64 * 64, n % 64);
}

void Md5Valor::actualiza(const void* datos, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(datos);
  const std::size_t k = completa(p, n);
  // Still inside the partial block: nothing more to do.
  if (k < n) sigue(p + k, n - k);
  n_ += n;
}

// a and b must be different objects. With 10 bytes already in a, none in b and n = 200, ka is 54
// and kb is 0; two blocks run together, then a keeps its last 18 bytes, while b hashes one more
// block and keeps 8.
void actualiza_par(Md5Valor& a, Md5Valor& b, const void* datos, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(datos);
  const std::size_t ka = a.completa(p, n), kb = b.completa(p, n);
  // Each chain now starts a block at its own offset; the blocks both can take
  // run together, whatever the distance between those offsets.
  const std::size_t juntos = std::min(ka < n ? (n - ka) / 64 : 0, kb < n ? (n - kb) / 64 : 0);
  bloques2(a.h_, b.h_, p + ka, p + kb, juntos);
  const std::size_t ha = ka + 64 * juntos, hb = kb + 64 * juntos;
  if (ka < n) a.sigue(p + ha, n - ha);
  if (kb < n) b.sigue(p + hb, n - hb);
  a.n_ += n;
  b.n_ += n;
}

std::array<std::uint8_t, 16> Md5Valor::bytes() const {
  Md5Valor fin = *this;
  const std::uint64_t bits = n_ * 8;
  std::uint8_t relleno[72] = {0x80};
  const std::size_t lleno = n_ % 64;
  // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 3 bytes pending it adds
  // 53; with 60 there is no room left, so it adds 60 and runs into a second block. The most it
  // adds is 64, within relleno.
  const std::size_t largo = (lleno < 56 ? 56 : 120) - lleno;
  fin.actualiza(relleno, largo);
  std::uint8_t longitud[8];
  std::memcpy(longitud, &bits, 8);
  // Fills the last block exactly, so completa hashes it and fin.h_ holds the digest.
  fin.actualiza(longitud, 8);
  std::array<std::uint8_t, 16> r;
  std::memcpy(r.data(), fin.h_, 16);
  return r;
}

std::string Md5Valor::hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  const std::array<std::uint8_t, 16> d = bytes();
  for (std::size_t i = 0; i < 16; ++i) {
    // High half first: byte 0x3f becomes "3f".
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 15];
  }
  return s;
}

}  // namespace tvh
