// The side file of a partial download, any bytes: reading never throws, and a
// state read, written and read again is the same state (the older bare-array form
// is written in the current form, with the same indices).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/trozos.h"
#include "fuzz/comun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace tvh;
  using namespace tvh::fuzz;
  const std::optional<EstadoTrozos> leido =
      lee_estado_trozos(std::string_view(reinterpret_cast<const char*>(datos), n));
  if (!leido) return 0;
  for (std::int64_t i : leido->buenos) exige(i >= 0);

  const std::string texto = texto_estado_trozos(*leido);
  const std::optional<EstadoTrozos> otra = lee_estado_trozos(texto);
  exige(otra.has_value());
  EstadoTrozos esperado = *leido;
  esperado.forma_antigua = false;
  exige(*otra == esperado);
  exige(texto_estado_trozos(*otra) == texto);
  return 0;
}
