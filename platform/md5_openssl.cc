/*
 * Computes MD5 and SHA-256 through OpenSSL's EVP interface. Each Md5 owns one EVP context: the
 * constructor starts it, actualiza feeds it, hex finishes it and copia duplicates it midway.
 * sha256 keeps no context of its own, as it hashes a whole buffer in one call.
 */
#include <openssl/evp.h>

#include "platform/error.h"
#include "platform/md5.h"

namespace tvh {

struct Md5::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr) != 1) {
    // ~Md5 does not run when the constructor throws, and Impl frees nothing itself, so the context
    // goes here; freeing null is allowed.
    EVP_MD_CTX_free(impl_->ctx);
    throw Error("MD5 no disponible");
  }
}

Md5::~Md5() {
  if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

Md5::Md5(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&& otro) noexcept {
  if (this != &otro) {
    // The old context must go before impl_ is replaced, since deleting Impl does not free it.
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
    impl_ = std::move(otro.impl_);
  }
  return *this;
}

Md5 Md5::copia() const {
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_MD_CTX_new();
  if (impl->ctx == nullptr || EVP_MD_CTX_copy_ex(impl->ctx, impl_->ctx) != 1) {
    EVP_MD_CTX_free(impl->ctx);
    throw Error("MD5 no disponible");
  }
  return Md5(std::move(impl));
}

void Md5::actualiza(const void* datos, std::size_t n) {
  if (n > 0) EVP_DigestUpdate(impl_->ctx, datos, n);
}

std::string Md5::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, d, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  // MD5 gives n = 16, so 32 digits; a byte 0xa7 becomes 'a' then '7'.
  std::string s(2 * n, '0');
  for (unsigned int i = 0; i < n; ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 15];
  }
  return s;
}

std::string md5_hex(const void* datos, std::size_t n) {
  Md5 m;
  m.actualiza(datos, n);
  return m.hex();
}

std::string sha256(std::string_view datos) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(datos.data(), datos.size(), d, &n, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 no disponible");
  return std::string(reinterpret_cast<const char*>(d), n);
}

}  // namespace tvh
