// A block map, any bytes: reading never throws; a map read is written back to the
// same bytes; and the search of its blocks in an old file (the input itself) only
// ever names positions inside that file whose bytes have the block's sums.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/cotejo.h"
#include "engine/mapa.h"
#include "fuzz/comun.h"
#include "platform/ficheros.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace tvh;
  using namespace tvh::fuzz;
  const std::string_view bytes(reinterpret_cast<const char*>(datos), n);
  const std::optional<MapaBloques> m = lee_mapa(bytes);
  if (!m) return 0;
  exige(bytes_mapa(*m) == bytes);
  exige(static_cast<std::int64_t>(m->bloques.size()) * m->bloque >= m->tam);
  // The old file is the map's own bytes over and over, long enough for a few
  // whole blocks of the smaller sizes: repeated content, shifted copies.
  std::string contenido(bytes);
  while (m->bloque <= 65536 && static_cast<std::int64_t>(contenido.size()) < 3 * m->bloque + 7) contenido += bytes;
  const fs::path viejo = carpeta_proceso() / "viejo";
  escribe_fichero(viejo, contenido);
  Fichero f(viejo, Fichero::Modo::leer);
  const Cotejo c = coteja(*m, f, static_cast<std::int64_t>(contenido.size()));
  exige(c.origen.size() == m->bloques.size());
  for (std::size_t k = 0; k < c.origen.size(); ++k) {
    if (c.origen[k] < 0) continue;
    const std::int64_t largo = m->largo(k);
    exige(c.origen[k] + largo <= static_cast<std::int64_t>(contenido.size()));
    const std::string_view b = std::string_view(contenido).substr(static_cast<std::size_t>(c.origen[k]), static_cast<std::size_t>(largo));
    SumaDebil d;
    d.actualiza(b.data(), b.size());
    exige(d.valor() == m->bloques[k].debil && xxh64(b.data(), b.size()) == m->bloques[k].fuerte);
  }
  return 0;
}
