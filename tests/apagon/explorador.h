// Every crash state a recording allows, each put on disk and judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/apagon/grabadora.h"
#include "tests/apagon/modelo.h"

namespace tvh::prueba::apagon {

struct Informe {
  std::size_t cortes = 0;             // cuts tried, both systems
  std::size_t estados = 0;            // distinct trees among them, each judged once
  std::size_t estados_ext4 = 0;       // distinct trees each system gives
  std::size_t estados_ntfs = 0;
  std::vector<std::string> fallos;    // one line per tree that failed: system, cut, what failed
  std::string resumen(const std::string& carga) const;
};

// The file systems whose rules are tried on this platform's recordings: ext4 and
// NTFS on Linux (the portable protocols against both), NTFS alone under Windows
// (per platform: sistemas_posix.cc, sistemas_win32.cc).
std::vector<Sistema> sistemas_de_la_plataforma();

// For each cut of each system (modelo.h) of what `g` recorded, the tree it
// leaves is put in `raiz` (the recorded folder) and `juzga` runs on it: empty
// when everything holds, else what failed. The seed draws the sampled cuts.
Informe explora(const Grabadora& g, const fs::path& raiz, const std::function<std::string(const Arbol&)>& juzga,
                std::uint64_t semilla, const std::vector<Sistema>& sistemas = sistemas_de_la_plataforma());

}  // namespace tvh::prueba::apagon
