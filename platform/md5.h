// Digests: incremental MD5 for the content, SHA-256 of a whole buffer for the
// launcher's own builds and for signatures. Backends: md5_openssl.cc (Linux),
// md5_bcrypt.cc (Windows).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tvh {

// Not shared between threads; one object per computation.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void actualiza(const void* datos, std::size_t n);
  // 32 lower-case hexadecimal digits. Ends the computation.
  std::string hex();
  // A computation that has seen the same bytes as this one so far: one digest run
  // over a file's chunks can try a chunk and go back if the chunk fails.
  Md5 copia() const;

 private:
  struct Impl;
  explicit Md5(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// MD5 of a whole buffer, lower-case hexadecimal.
std::string md5_hex(const void* datos, std::size_t n);
inline std::string md5_hex(std::string_view s) { return md5_hex(s.data(), s.size()); }

// SHA-256 of a whole buffer: 32 bytes.
std::string sha256(std::string_view datos);
// The same as 64 lower-case hexadecimal digits.
inline std::string sha256_hex(std::string_view datos) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  for (unsigned char c : sha256(datos)) {
    r += kHex[c >> 4];
    r += kHex[c & 15];
  }
  return r;
}

}  // namespace tvh
