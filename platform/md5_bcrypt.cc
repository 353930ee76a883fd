/*
 * Computes MD5 and SHA-256 through the Windows CNG API. An Md5 object owns a hash handle plus the
 * buffer CNG keeps its state in: the constructor sizes and creates both, actualiza feeds bytes in,
 * hex finishes, and copia forks a running computation. A failed status from opening, creating,
 * feeding or finishing goes to falla, which throws Error. Each algorithm's provider handle is
 * opened on first use and shared from then on, while a hash handle belongs to one computation.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/error.h"
#include "platform/md5.h"

namespace tvh {

namespace {

[[noreturn]] void falla(const char* que, NTSTATUS s, const char* algoritmo = "MD5") {
  char codigo[16];
  std::snprintf(codigo, sizeof codigo, "0x%08lx", static_cast<unsigned long>(s));
  throw Error(std::string(algoritmo) + " no disponible: " + que + " (" + codigo + ")");
}

// A provider is costly to open and safe to share between threads: once per
// process, never closed.
BCRYPT_ALG_HANDLE abre(LPCWSTR id, const char* algoritmo) {
  BCRYPT_ALG_HANDLE a = nullptr;
  NTSTATUS s = BCryptOpenAlgorithmProvider(&a, id, nullptr, 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptOpenAlgorithmProvider", s, algoritmo);
  return a;
}

BCRYPT_ALG_HANDLE proveedor() {
  // Initialization of a local static runs once even when several threads arrive together; if abre
  // throws, the next call tries again.
  static BCRYPT_ALG_HANDLE h = abre(BCRYPT_MD5_ALGORITHM, "MD5");
  return h;
}

}  // namespace

struct Md5::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> objeto;  // the hash's state, owned here
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE a = proveedor();
  DWORD largo = 0;
  ULONG n = 0;
  NTSTATUS s = BCryptGetProperty(a, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&largo), sizeof largo, &n, 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptGetProperty", s);
  impl_->objeto.resize(largo);
  // CNG works inside objeto for the life of the handle, so the buffer must not be resized or freed
  // before BCryptDestroyHash. Moving an Md5 moves only the pointer to Impl, and the buffer stays
  // where it is.
  s = BCryptCreateHash(a, &impl_->hash, impl_->objeto.data(), largo, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptCreateHash", s);
}

Md5::~Md5() {
  // A moved-from object has no Impl. The handle goes first; the buffer is freed afterwards,
  // together with impl_.
  if (impl_ && impl_->hash) BCryptDestroyHash(impl_->hash);
}

Md5::Md5(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&& otro) noexcept {
  if (this != &otro) {
    if (impl_ && impl_->hash) BCryptDestroyHash(impl_->hash);
    impl_ = std::move(otro.impl_);
  }
  return *this;
}

Md5 Md5::copia() const {
  auto impl = std::make_unique<Impl>();
  // The duplicate's state lives in its own buffer, of the same length.
  impl->objeto.resize(impl_->objeto.size());
  NTSTATUS s = BCryptDuplicateHash(impl_->hash, &impl->hash, impl->objeto.data(),
                                   static_cast<ULONG>(impl->objeto.size()), 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptDuplicateHash", s);
  return Md5(std::move(impl));
}

void Md5::actualiza(const void* datos, std::size_t n) {
  // BCryptHashData takes a ULONG length.
  auto p = static_cast<PUCHAR>(const_cast<void*>(datos));
  while (n > 0) {
    // The cap of 2^30 bytes fits a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB. With the template
    // argument spelled out, a min macro from windows.h does not match.
    ULONG pieza = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    NTSTATUS s = BCryptHashData(impl_->hash, p, pieza, 0);
    if (!BCRYPT_SUCCESS(s)) falla("BCryptHashData", s);
    p += pieza;
    n -= pieza;
  }
}

std::string Md5::hex() {
  UCHAR d[16];
  NTSTATUS s = BCryptFinishHash(impl_->hash, d, sizeof d, 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptFinishHash", s);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    r[2 * i] = kHex[d[i] >> 4];
    r[2 * i + 1] = kHex[d[i] & 15];
  }
  return r;
}

std::string md5_hex(const void* datos, std::size_t n) {
  Md5 m;
  m.actualiza(datos, n);
  return m.hex();
}

std::string sha256(std::string_view datos) {
  // BCryptHash would do it in one call, but only from Windows 10 on.
  static BCRYPT_ALG_HANDLE a = abre(BCRYPT_SHA256_ALGORITHM, "SHA-256");
  DWORD largo = 0;
  ULONG n = 0;
  NTSTATUS s = BCryptGetProperty(a, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&largo), sizeof largo, &n, 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptGetProperty", s, "SHA-256");
  std::vector<UCHAR> objeto(largo);
  BCRYPT_HASH_HANDLE h = nullptr;
  s = BCryptCreateHash(a, &h, objeto.data(), largo, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptCreateHash", s, "SHA-256");
  std::string d(32, '\0');
  auto p = reinterpret_cast<PUCHAR>(const_cast<char*>(datos.data()));
  // A failure ends the loop instead of throwing at once, so that the handle is destroyed on that
  // path too.
  for (std::size_t resto = datos.size(); BCRYPT_SUCCESS(s) && resto > 0;) {
    ULONG pieza = static_cast<ULONG>(std::min<std::size_t>(resto, 1u << 30));
    s = BCryptHashData(h, p, pieza, 0);
    p += pieza;
    resto -= pieza;
  }
  if (BCRYPT_SUCCESS(s)) s = BCryptFinishHash(h, reinterpret_cast<PUCHAR>(d.data()), 32, 0);
  BCryptDestroyHash(h);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptHashData", s, "SHA-256");
  return d;
}

}  // namespace tvh
