// Signatures that do not rest on the web server: ECDSA over the curve P-256 with
// SHA-256. An operator signs the manifest with a private key kept off the file
// store; the launcher holds the public keys from its build.
// Backends: firma_openssl.cc (Linux), firma_bcrypt.cc (Windows); both give the
// same answers on one table of cases.
//
// Keys travel as PEM: "PUBLIC KEY" (SubjectPublicKeyInfo) for public keys,
// "PRIVATE KEY" (PKCS #8) or "EC PRIVATE KEY" (SEC 1) for private ones, never with
// a passphrase. A signature is DER: a SEQUENCE of the INTEGERs r and s, as
// `openssl dgst -sha256 -sign` writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvh {

// Whether `firma` is a signature of exactly `datos` by the public key `publica`.
// A signature that is not strict DER, or whose numbers fall outside the curve's
// order, is not valid. Throws Error when `publica` is not a P-256 public key.
bool verifica_firma(std::string_view publica, std::string_view datos, std::string_view firma);

// The signature of `datos` by the private key `privada`. Throws Error when
// `privada` is not a P-256 private key without a passphrase.
std::string firma_datos(std::string_view privada, std::string_view datos);

struct ParDeClaves {
  std::string privada;  // PEM, PKCS #8
  std::string publica;  // PEM, SubjectPublicKeyInfo
};
// A new key pair from the system's source of randomness.
ParDeClaves genera_claves();

// Standard base64 (RFC 4648, with padding), on one line.
std::string a_base64(std::string_view datos);
// The bytes of `texto` in standard base64; none for anything else (a stray
// character, missing or misplaced padding, leftover bits).
std::optional<std::string> de_base64(std::string_view texto);

}  // namespace tvh
