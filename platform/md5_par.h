// MD5 held by value, computed here rather than by the system's library, so that
// two computations over the same bytes run interleaved: a chunk's digest and the
// whole file's, from one read of each byte, cost about one digest of processor
// time (MD5 is a chain of dependent steps; a core has room for a second chain
// beside it). Portable code, the same on every platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tvh {

// One computation. Copying it forks it: a file's digest can try a chunk and go
// back when the chunk fails. Not shared between threads.
class Md5Valor {
 public:
  void actualiza(const void* datos, std::size_t n);
  // The digest of what it has seen so far (the computation goes on unchanged).
  std::array<std::uint8_t, 16> bytes() const;
  // The same as 32 lower-case hexadecimal digits.
  std::string hex() const;
  std::uint64_t vistos() const { return n_; }

 private:
  friend void actualiza_par(Md5Valor& a, Md5Valor& b, const void* datos, std::size_t n);
  // Fills the partial block from `p`; returns the bytes taken.
  std::size_t completa(const std::uint8_t* p, std::size_t n);
  // Whole blocks of `p`, then what is left into the partial block (which is empty).
  void sigue(const std::uint8_t* p, std::size_t n);

  std::uint32_t h_[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::uint64_t n_ = 0;
  std::uint8_t parcial_[64] = {};
};

// `a` and `b` both see `datos`, whatever each has seen before, interleaved.
void actualiza_par(Md5Valor& a, Md5Valor& b, const void* datos, std::size_t n);

}  // namespace tvh
