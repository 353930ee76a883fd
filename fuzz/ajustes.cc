// The settings file, any bytes: read, written back in the launcher's own form and
// read again must give the same map, and the written form is what `texto_cfg`
// promises (pure ASCII, CR LF breaks).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "comun/configuracion.h"
#include "fuzz/comun.h"
#include "platform/ficheros.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace tvh;
  using namespace tvh::fuzz;
  static const fs::path ruta = carpeta_proceso() / "launcher_config.json";
  escribe_fichero(ruta, std::string_view(reinterpret_cast<const char*>(datos), n));
  const Json primera = lee_cfg(ruta);
  exige(primera.is_object());

  const std::string texto = texto_cfg(primera);
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const auto c = static_cast<unsigned char>(texto[i]);
    exige(c < 0x80);
    if (c == '\n') exige(i > 0 && texto[i - 1] == '\r');
    if (c == '\r') exige(i + 1 < texto.size() && texto[i + 1] == '\n');
  }
  escribe_fichero(ruta, texto);
  exige(lee_cfg(ruta) == primera);
  return 0;
}
