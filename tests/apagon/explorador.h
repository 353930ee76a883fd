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
  std::size_t distintos = 0;          // distinct trees among them
  std::size_t estados = 0;            // those judged (all, or as many as the bound lets)
  std::size_t estados_ext4 = 0;       // distinct trees each system gives
  std::size_t estados_ntfs = 0;
  std::vector<std::string> fallos;    // one line per tree that failed: system, cut, what failed
  std::string resumen(const std::string& carga) const;
};

// The file systems whose rules are tried on this platform's recordings: ext4 and
// NTFS on Linux (the portable protocols against both), NTFS alone under Windows
// (per platform: sistemas_posix.cc, sistemas_win32.cc).
std::vector<Sistema> sistemas_de_la_plataforma();

// Distinct trees judged per workload at most on this platform (each costs a
// start of the engine; Wine's are slower): 1200 on Linux, 350 under Windows.
std::size_t estados_como_mucho();

// For each cut of each system (modelo.h) of what `g` recorded, the tree it
// leaves is put in `raiz` (the recorded folder) and `juzga` runs on it: empty
// when everything holds, else what failed. Each distinct tree is judged once.
// Past `maximo` distinct trees, those a kill leaves (the prefix at every step)
// take up to 60 % of the bound, all of them when they fit, and the others (the
// least the rules allow, the subsets) fill the rest; where a class does not fit
// whole it is drawn from with the seed, which also draws the sampled cuts.
Informe explora(const Grabadora& g, const fs::path& raiz, const std::function<std::string(const Arbol&)>& juzga,
                std::uint64_t semilla, const std::vector<Sistema>& sistemas = sistemas_de_la_plataforma(),
                std::size_t maximo = estados_como_mucho());

}  // namespace tvh::prueba::apagon
