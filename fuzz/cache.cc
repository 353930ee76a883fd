// The hash cache file, any bytes: reading never throws, the records read are
// written back without throwing as one line of ASCII, and that text read again
// has the same keys, the same valid records and the same unknown shapes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/cache.h"
#include "engine/motor.h"
#include "fuzz/comun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace tvh;
  using namespace tvh::fuzz;
  const auto leida = lee_cache(std::string_view(reinterpret_cast<const char*>(datos), n), [](const std::string&) {});

  std::string texto;
  try {
    texto = texto_cache(leida);
  } catch (...) {
    falla();
  }
  for (char c : texto) exige(static_cast<unsigned char>(c) < 0x80 && c != '\n' && c != '\r');

  const auto otra = lee_cache(texto);
  exige(otra.size() == leida.size());
  for (const auto& [clave, r] : leida) {
    auto it = otra.find(clave);
    exige(it != otra.end());
    const RegistroCache& s = it->second;
    exige(s.valido == r.valido);
    if (r.valido) {
      exige(s.tam == r.tam && s.mtime_ns == r.mtime_ns && s.md5 == r.md5 && s.trozos == r.trozos);
      exige(r.trozos.empty() || s.trozo == r.trozo);
    } else {
      exige(s.crudo == r.crudo);
    }
  }
  return 0;
}
