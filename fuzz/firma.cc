// The signature file beside the manifest, any bytes: judging it against a real
// key never ends but in tvh::Error; base64 and the DER of a signature read back
// to the very bytes they came from (one text per signature), and whatever the
// strict DER reader refuses, OpenSSL refuses to verify too, so BCrypt, which gets
// only what that reader accepts, answers as OpenSSL does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/comun.h"
#include "platform/claves_p256.h"
#include "platform/error.h"
#include "platform/firma.h"
#include "upkeep/manifest_remoto.h"

namespace {

constexpr const char* kClave =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEnYMjRBxBdcrdNyAgmI1KjQzve7A0\n"
    "NV9g5l1G53/q1e2V797+55Of0t3lFrby/tMEym6P7rUvnLNosvlRCTYwrw==\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kCuerpo = "manifest de prueba\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace tvh;
  using namespace tvh::fuzz;
  const std::string_view texto(reinterpret_cast<const char*>(datos), n);
  try {
    comprueba_firma_manifest(kCuerpo, texto, {kClave});
  } catch (const Error&) {
  } catch (...) {
    falla();
  }

  if (std::optional<std::string> b = de_base64(texto)) exige(a_base64(*b) == texto);

  std::optional<std::string> rs = p256::rs_de_der(texto);
  if (rs) {
    exige(rs->size() == 64 && p256::der_de_rs(*rs) == texto);
  } else {
    try {
      exige(!verifica_firma(kClave, kCuerpo, texto));
    } catch (...) {
      falla();
    }
  }

  for (auto lee : {+[](std::string_view t) { p256::lee_publica(t); }, +[](std::string_view t) { p256::lee_privada(t); }}) {
    try {
      lee(texto);
    } catch (const Error&) {
    } catch (...) {
      falla();
    }
  }
  return 0;
}
