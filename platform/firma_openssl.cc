/*
 * Signs, verifies and generates P-256 keys through OpenSSL's EVP interface. PEM text is first
 * parsed into raw numbers, `clave` turns those into an EVP_PKEY, and a digest context bound to
 * that key hashes with SHA-256 and signs or verifies. Signatures are DER in both directions, as
 * EVP produces and expects them. Generation runs the other way, from an EVP_PKEY to raw numbers to
 * PEM. Bad keys and failures to set up or sign throw Error, while a signature that does not match
 * gives false.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "platform/claves_p256.h"
#include "platform/error.h"
#include "platform/firma.h"

namespace tvh {

namespace {

struct LiberaClave {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct LiberaContexto {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Zeroes the number before freeing it, since it holds a private scalar.
struct LiberaBn {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Clave = std::unique_ptr<EVP_PKEY, LiberaClave>;
using Contexto = std::unique_ptr<EVP_MD_CTX, LiberaContexto>;
using Bn = std::unique_ptr<BIGNUM, LiberaBn>;

// OpenSSL's queue of errors would otherwise carry this call's failures into the
// next caller's report.
struct LimpiaErrores {
  ~LimpiaErrores() { ERR_clear_error(); }
};

// The key from its numbers; the point is checked to lie on the curve.
Clave clave(const p256::Publica& publica, const std::string* d, const char* que) {
  // An uncompressed point: the marker 04, then X and Y, 65 bytes in all for P-256.
  const std::string punto = "\x04" + publica.x + publica.y;
  // The builder keeps pointers to what is pushed, so `punto` and `privada` must live until
  // OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> b(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  Bn privada;
  if (d) privada.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(d->data()), static_cast<int>(d->size()), nullptr));
  if (!b || (d && !privada) || OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(b.get(), OSSL_PKEY_PARAM_PUB_KEY, punto.data(), punto.size()) != 1 ||
      (d && OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PRIV_KEY, privada.get()) != 1)) {
    throw Error(std::string(que) + ": sin memoria");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> p(OSSL_PARAM_BLD_to_param(b.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  if (!p || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, p.get()) != 1) {
    throw Error(std::string(que) + ": el punto no está en la curva P-256");
  }
  return Clave(k);
}

}  // namespace

bool verifica_firma(std::string_view publica, std::string_view datos, std::string_view firma) {
  // Declared first to be destroyed last, after the key and the context are freed, on returns and
  // throws alike.
  LimpiaErrores limpia;
  Clave k = clave(p256::lee_publica(publica), nullptr, "clave pública no válida");
  Contexto ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, k.get(), nullptr) != 1) {
    throw Error("ECDSA no disponible");
  }
  // 0 for a wrong signature, below 0 for one that is not DER at all.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(firma.data()), firma.size(),
                          reinterpret_cast<const unsigned char*>(datos.data()), datos.size()) == 1;
}

std::string firma_datos(std::string_view privada, std::string_view datos) {
  LimpiaErrores limpia;
  p256::Privada p = p256::lee_privada(privada);
  if (!p.publica) throw Error("clave privada no válida: no trae su parte pública");
  Clave k = clave(*p.publica, &p.d, "clave privada no válida");
  Contexto ctx(EVP_MD_CTX_new());
  std::size_t n = 0;
  // With no output buffer, EVP_DigestSign only reports the largest size the signature may take;
  // nothing is signed yet.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, k.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, nullptr, 0) != 1) {
    throw Error("ECDSA no disponible");
  }
  std::string r(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(r.data()), &n,
                     reinterpret_cast<const unsigned char*>(datos.data()), datos.size()) != 1) {
    throw Error("no se pudo firmar");
  }
  // The length of the DER varies with the values of r and s: the limit for P-256 is 72 bytes, so a
  // signature of 70 must lose the 2 spare ones.
  r.resize(n);
  return r;
}

ParDeClaves genera_claves() {
  LimpiaErrores limpia;
  Clave k(EVP_EC_gen("P-256"));
  BIGNUM* d = nullptr;
  unsigned char punto[65];
  std::size_t n = 0;
  if (!k || EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) throw Error("no se pudo generar la clave");
  // EVP_PKEY_get_bn_param allocated the number because `d` was null, so it is ours to free.
  Bn privada(d);
  // Generated keys give their point uncompressed: 04 X Y.
  if (EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, punto, sizeof punto, &n) != 1 || n != 65 ||
      punto[0] != 4) {
    throw Error("no se pudo generar la clave");
  }
  p256::Privada p;
  p.d.assign(32, '\0');
  // A BIGNUM keeps no leading zeros: a scalar that fits in 31 bytes has to be padded to the fixed
  // 32.
  if (BN_bn2binpad(privada.get(), reinterpret_cast<unsigned char*>(p.d.data()), 32) != 32) {
    throw Error("no se pudo generar la clave");
  }
  p.publica = p256::Publica{std::string(reinterpret_cast<char*>(punto) + 1, 32),
                            std::string(reinterpret_cast<char*>(punto) + 33, 32)};
  ParDeClaves r{p256::pem_privada(p), p256::pem_publica(*p.publica)};
  // Has to wait until the PEM has been made from it.
  OPENSSL_cleanse(p.d.data(), p.d.size());
  return r;
}

}  // namespace tvh
