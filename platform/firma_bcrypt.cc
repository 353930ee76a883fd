// ECDSA P-256 through BCrypt (there since Vista): it takes keys as blobs of raw
// numbers and signatures as r || s, which claves_p256 turns into and out of the
// PEM and DER that the files carry.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <vector>

#include "platform/claves_p256.h"
#include "platform/error.h"
#include "platform/firma.h"
#include "platform/md5.h"

namespace tvh {

namespace {

// NTSTATUS is signed and failures are negative, so the value goes through unsigned long to print
// as eight hex digits, such as 0xc000a000. A key that the system rejects does not come here: Clave
// reports it under the text its caller gives.
[[noreturn]] void falla(const char* que, NTSTATUS s) {
  char codigo[16];
  std::snprintf(codigo, sizeof codigo, "0x%08lx", static_cast<unsigned long>(s));
  throw Error(std::string("ECDSA no disponible: ") + que + " (" + codigo + ")");
}

// Opened once per process and shared between threads, as the MD5 provider.
BCRYPT_ALG_HANDLE proveedor() {
  // The initialiser of the static runs once even when threads race for it; if it throws, the next
  // call tries again. The handle stays open until the process ends.
  static BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    NTSTATUS s = BCryptOpenAlgorithmProvider(&a, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(s)) falla("BCryptOpenAlgorithmProvider", s);
    return a;
  }();
  return h;
}

// Owns one key handle and destroys it once, which is why copying is deleted.
class Clave {
 public:
  // A public key, or a key pair when `d` is given.
  Clave(const p256::Publica& publica, const std::string* d, const char* que) {
    // The layout BCrypt expects is a header of 8 bytes (magic and size of one number), then X, Y
    // and, for a pair, d: 72 or 104 bytes. Each string must hold exactly 32 bytes, or the parts
    // after it shift.
    BCRYPT_ECCKEY_BLOB cabecera{d ? static_cast<ULONG>(BCRYPT_ECDSA_PRIVATE_P256_MAGIC)
                                  : static_cast<ULONG>(BCRYPT_ECDSA_PUBLIC_P256_MAGIC),
                                32};
    std::string blob(reinterpret_cast<const char*>(&cabecera), sizeof cabecera);
    blob += publica.x + publica.y;
    if (d) blob += *d;
    NTSTATUS s = BCryptImportKeyPair(proveedor(), nullptr, d ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB, &h_,
                                     reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0);
    // Done before the status is checked, so the copy of `d` in this blob is cleared when the
    // import fails too.
    SecureZeroMemory(blob.data(), blob.size());
    if (!BCRYPT_SUCCESS(s)) {
      char codigo[16];
      std::snprintf(codigo, sizeof codigo, "0x%08lx", static_cast<unsigned long>(s));
      throw Error(std::string(que) + ": el sistema no la acepta (" + codigo + ")");
    }
  }
  explicit Clave(BCRYPT_KEY_HANDLE h) : h_(h) {}
  ~Clave() {
    if (h_) BCryptDestroyKey(h_);
  }
  Clave(const Clave&) = delete;
  Clave& operator=(const Clave&) = delete;
  BCRYPT_KEY_HANDLE get() const { return h_; }

 private:
  BCRYPT_KEY_HANDLE h_ = nullptr;
};

PUCHAR bytes(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }

}  // namespace

bool verifica_firma(std::string_view publica, std::string_view datos, std::string_view firma) {
  Clave k(p256::lee_publica(publica), nullptr, "clave pública no válida");
  // BCrypt would take a longer r || s or numbers beyond the order differently
  // from OpenSSL: only what strict DER allows reaches it.
  std::optional<std::string> rs = p256::rs_de_der(firma);
  // A signature that is not acceptable DER counts as a wrong one, while an unusable key has
  // already thrown above.
  if (!rs) return false;
  // BCrypt signs and verifies a digest, not the message, so the hashing is done here.
  std::string resumen = sha256(datos);
  NTSTATUS s = BCryptVerifySignature(k.get(), nullptr, bytes(resumen), static_cast<ULONG>(resumen.size()), bytes(*rs),
                                     static_cast<ULONG>(rs->size()), 0);
  if (s == static_cast<NTSTATUS>(0xC000A000L)) return false;  // STATUS_INVALID_SIGNATURE
  if (!BCRYPT_SUCCESS(s)) falla("BCryptVerifySignature", s);
  return true;
}

std::string firma_datos(std::string_view privada, std::string_view datos) {
  p256::Privada p = p256::lee_privada(privada);
  // The blob of a private key needs X and Y besides d, and they are not computed here.
  if (!p.publica) throw Error("clave privada no válida: no trae su parte pública");
  Clave k(*p.publica, &p.d, "clave privada no válida");
  // From here on signing goes through the handle, so this copy is no longer needed.
  SecureZeroMemory(p.d.data(), p.d.size());
  std::string resumen = sha256(datos);
  std::string rs(64, '\0');
  ULONG n = 0;
  NTSTATUS s = BCryptSignHash(k.get(), nullptr, bytes(resumen), static_cast<ULONG>(resumen.size()), bytes(rs),
                              static_cast<ULONG>(rs.size()), &n, 0);
  if (!BCRYPT_SUCCESS(s) || n != 64) falla("BCryptSignHash", s);
  // Callers get DER, the form that verifica_firma takes.
  return p256::der_de_rs(rs);
}

ParDeClaves genera_claves() {
  BCRYPT_KEY_HANDLE h = nullptr;
  NTSTATUS s = BCryptGenerateKeyPair(proveedor(), &h, 256, 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptGenerateKeyPair", s);
  // Takes the handle at once, so that a throw further down still destroys it.
  Clave k(h);
  // A generated pair cannot be exported or used until it is finalized.
  s = BCryptFinalizeKeyPair(k.get(), 0);
  if (!BCRYPT_SUCCESS(s)) falla("BCryptFinalizeKeyPair", s);
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * 32, '\0');
  ULONG n = 0;
  s = BCryptExportKey(k.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, bytes(blob), static_cast<ULONG>(blob.size()), &n, 0);
  if (!BCRYPT_SUCCESS(s) || n != blob.size()) falla("BCryptExportKey", s);
  const std::size_t c = sizeof(BCRYPT_ECCKEY_BLOB);
  p256::Privada p;
  // After the 8-byte header, X starts at 8, Y at 40 and d at 72.
  p.publica = p256::Publica{blob.substr(c, 32), blob.substr(c + 32, 32)};
  p.d = blob.substr(c + 64, 32);
  SecureZeroMemory(blob.data(), blob.size());
  ParDeClaves r{p256::pem_privada(p), p256::pem_publica(*p.publica)};
  SecureZeroMemory(p.d.data(), p.d.size());
  return r;
}

}  // namespace tvh
