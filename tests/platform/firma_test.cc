// One table of signatures for every signature backend: both must give the same
// answer for each, whatever their system library would make of the odd ones.
#include "platform/firma.h"

#include <gtest/gtest.h>

#include "platform/claves_p256.h"
#include "platform/error.h"
#include "tests/soporte/claves_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

std::string publica() { return clave_publica("prueba"); }
std::string privada() { return lee(ruta_clave("prueba", true)); }
std::string otra() { return clave_publica("otra"); }

// The same private key as prueba_privada.pem, in SEC 1 form (`openssl ec`).
constexpr const char* kPrivadaSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIDXTrkk2jLn10O6G7tgfSVBu2LIm0nbKtkYRuqMjCyQ5oAoGCCqGSM49\n"
    "AwEHoUQDQgAEnYMjRBxBdcrdNyAgmI1KjQzve7A0NV9g5l1G53/q1e2V797+55Of\n"
    "0t3lFrby/tMEym6P7rUvnLNosvlRCTYwrw==\n"
    "-----END EC PRIVATE KEY-----\n";

const std::string kDatos = "manifest de prueba\n";
// `openssl dgst -sha256 -sign prueba_privada.pem` over kDatos, and forms of it
// that strict DER or the curve's order rule out.
constexpr const char* kBuena =
    "MEYCIQDMvC+mgPx+4GsvUVsgta9QdcMQyJTqKLheBQnHC/zkRwIhAIjkMmWwfAPcyFMDiChsKtu0dTuoTjpOuYte4Bh9wqQk";

std::string der(const char* b64) { return de_base64(b64).value(); }

TEST(Firma, TablaComunATodosLosSistemas) {
  std::string cambiado = kDatos;
  cambiado[3] ^= 1;
  struct Caso {
    const char* nombre;
    std::string clave, datos, firma;
    bool valida;
  };
  const Caso casos[] = {
      {"buena", publica(), kDatos, der(kBuena), true},
      {"un byte cambiado", publica(), cambiado, der(kBuena), false},
      {"un byte de más en los datos", publica(), kDatos + " ", der(kBuena), false},
      {"otra clave", otra(), kDatos, der(kBuena), false},
      {"truncada", publica(), kDatos, der(kBuena).substr(0, der(kBuena).size() - 1), false},
      {"vacía", publica(), kDatos, "", false},
      {"vacía sobre nada", publica(), "", "", false},
      // n - s signs the same: ECDSA allows both, and so do both backends.
      {"s alta", publica(), kDatos,
       der("MEUCIQDMvC+mgPx+4GsvUVsgta9QdcMQyJTqKLheBQnHC/zkRwIgdxvNmU+D/CQ3rPx315PVJAhxvwVY3U/LaFrqqn6ggS0="), true},
      {"byte de cola", publica(), kDatos,
       der("MEYCIQDMvC+mgPx+4GsvUVsgta9QdcMQyJTqKLheBQnHC/zkRwIhAIjkMmWwfAPcyFMDiChsKtu0dTuoTjpOuYte4Bh9wqQkAA=="), false},
      {"longitud en forma larga", publica(), kDatos,
       der("MIFGAiEAzLwvpoD8fuBrL1FbILWvUHXDEMiU6ii4XgUJxwv85EcCIQCI5DJlsHwD3MhTA4gobCrbtHU7qE46TrmLXuAYfcKkJA=="), false},
      {"cero de más en r", publica(), kDatos,
       der("MEcCIgAAzLwvpoD8fuBrL1FbILWvUHXDEMiU6ii4XgUJxwv85EcCIQCI5DJlsHwD3MhTA4gobCrbtHU7qE46TrmLXuAYfcKkJA=="), false},
      {"r cero", publica(), kDatos, der("MCYCAQACIQCI5DJlsHwD3MhTA4gobCrbtHU7qE46TrmLXuAYfcKkJA=="), false},
      {"s igual al orden", publica(), kDatos,
       der("MEYCIQDMvC+mgPx+4GsvUVsgta9QdcMQyJTqKLheBQnHC/zkRwIhAP////8AAAAA//////////+85vqtpxeehPO5ysL8YyVR"), false},
      {"r y s crudos (64 bytes)", publica(), kDatos, p256::rs_de_der(der(kBuena)).value(), false},
  };
  for (const Caso& c : casos) EXPECT_EQ(verifica_firma(c.clave, c.datos, c.firma), c.valida) << c.nombre;

  // What is not a P-256 public key is an error, not a "no".
  const std::string p384 =
      "-----BEGIN PUBLIC KEY-----\n"
      "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE/k7HmjGGL94m8qCC1v1QfIxdzLM4RGKZ\n"
      "X0UDkOezxoY45bcmESS/m89395ZgI9VB1JrkMzfjE55MW17MfyoKkkL6NF/cvByJ\n"
      "+o3Oho4BQUxuloA55ItPDUCz/ZhauJKw\n"
      "-----END PUBLIC KEY-----\n";
  const std::string comprimida =
      "-----BEGIN PUBLIC KEY-----\n"
      "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADnYMjRBxBdcrdNyAgmI1KjQzve7A0\n"
      "NV9g5l1G53/q1e0=\n"
      "-----END PUBLIC KEY-----\n";
  std::string rota = publica();
  rota[40] = '*';
  for (const std::string& k : {p384, comprimida, rota, privada(), std::string(), std::string("clave")}) {
    EXPECT_THROW(verifica_firma(k, kDatos, der(kBuena)), Error) << k;
  }
}

TEST(Firma, FirmaYGeneraClaves) {
  // The committed key in both its forms signs what its public key verifies.
  for (const std::string& k : {privada(), std::string(kPrivadaSec1)}) {
    const std::string f = firma_datos(k, kDatos);
    EXPECT_TRUE(verifica_firma(publica(), kDatos, f));
    EXPECT_FALSE(verifica_firma(publica(), kDatos + "x", f));
    EXPECT_FALSE(verifica_firma(otra(), kDatos, f));
  }
  const ParDeClaves par = genera_claves();
  EXPECT_EQ(par.privada.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << par.privada;
  EXPECT_EQ(par.publica.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << par.publica;
  EXPECT_TRUE(verifica_firma(par.publica, "", firma_datos(par.privada, "")));
  EXPECT_FALSE(verifica_firma(publica(), kDatos, firma_datos(par.privada, kDatos)));
  EXPECT_NE(genera_claves().privada, par.privada);

  for (const std::string& k : {publica(), std::string("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n"),
                               std::string()}) {
    EXPECT_THROW(firma_datos(k, kDatos), Error) << k;
  }
  try {
    firma_datos("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n", kDatos);
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("contraseña"), std::string::npos) << e.what();
  }
}

// The encodings written here are OpenSSL's, byte for byte: keys made on Windows
// read anywhere, and the other way round.
TEST(Firma, CodificacionesComoLasDeOpenssl) {
  p256::Privada k = p256::lee_privada(privada());
  ASSERT_TRUE(k.publica);
  EXPECT_EQ(p256::pem_privada(k), privada());
  EXPECT_EQ(p256::pem_publica(*k.publica), publica());
  p256::Privada sec1 = p256::lee_privada(kPrivadaSec1);
  EXPECT_EQ(sec1.d, k.d);
  EXPECT_EQ(p256::pem_publica(p256::lee_publica(publica())), publica());
  std::optional<std::string> rs = p256::rs_de_der(der(kBuena));
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->size(), 64u);
  EXPECT_EQ(p256::der_de_rs(*rs), der(kBuena));
  // Numbers with leading zero bytes take the short form, and a high bit its zero.
  std::string pequenos(64, '\0');
  pequenos[31] = 1;
  pequenos[32] = static_cast<char>(0x80);
  EXPECT_EQ(p256::der_de_rs(pequenos), std::string("\x30\x26\x02\x01\x01\x02\x21\x00\x80", 9) + std::string(31, '\0'));
  EXPECT_EQ(p256::rs_de_der(p256::der_de_rs(pequenos)), pequenos);
}

TEST(Firma, Base64) {
  const std::pair<std::string, std::string> rfc4648[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [bytes, texto] : rfc4648) {
    EXPECT_EQ(a_base64(bytes), texto);
    EXPECT_EQ(de_base64(texto), bytes) << texto;
  }
  for (const char* malo : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "=Zm9", "Zm=v"}) {
    EXPECT_FALSE(de_base64(malo)) << malo;
  }
}

}  // namespace
}  // namespace tvh::prueba
