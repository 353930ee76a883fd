// The encodings of P-256 keys and ECDSA signatures, read and written here so that
// every backend takes keys alike and the system libraries see only raw numbers
// (BCrypt takes nothing else). Shared by both backends and compiled everywhere:
// the Linux suite checks these against OpenSSL's own encodings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvh::p256 {

// Numbers are big-endian, 32 bytes each.
struct Publica {
  std::string x, y;
};
struct Privada {
  std::string d;
  std::optional<Publica> publica;  // SEC 1 lets a private key leave it out
};

// Throw Error "clave pública no válida: …" / "clave privada no válida: …" for
// anything but one P-256 key in PEM (an encrypted private key is refused by name).
Publica lee_publica(std::string_view pem);
Privada lee_privada(std::string_view pem);

// PEM of a key: SubjectPublicKeyInfo, and PKCS #8 with the public point inside
// (what `openssl genpkey` writes for P-256). `pem_privada` needs the public point.
std::string pem_publica(const Publica& k);
std::string pem_privada(const Privada& k);

// r || s (64 bytes) of a strict DER signature whose numbers lie in [1, n-1]; none
// for anything else.
std::optional<std::string> rs_de_der(std::string_view der);
// The DER form of r || s.
std::string der_de_rs(std::string_view rs);

}  // namespace tvh::p256
