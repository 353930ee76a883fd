// Finds, in the old copy of a file, the blocks a map gives for the new one: the
// weak checksum rolls over every position of the old bytes, a position whose
// checksum a block of the map has is compared by the strong digest, and after a
// match the search jumps a whole block (rsync's and zsync's way). Shifted,
// repeated and reordered content is found wherever it lies.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/mapa.h"
#include "platform/ficheros.h"

namespace tvh {

struct Cotejo {
  // Per block of the map: where bytes with its sums start in the old file; -1
  // where none were found. Only candidates: the sums may lie.
  std::vector<std::int64_t> origen;
  std::int64_t bytes_hallados = 0;
};

// Reads `viejo` (`tam_viejo` bytes) once from its start. `mira` is called between
// pieces of reading (every few MiB) and may throw to stop the search (a pause).
Cotejo coteja(const MapaBloques& mapa, Fichero& viejo, std::int64_t tam_viejo,
              const std::function<void()>& mira = {});

}  // namespace tvh
