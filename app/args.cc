/*
 * Walks the words once, matching each whole word against two fixed tables, and stores a match
 * under its name without the dashes.
 */
#include "app/args.h"

#include <array>
#include <string_view>

namespace tvh {

Argumentos args_cli(const std::vector<std::string>& argumentos) {
  static constexpr std::array<std::string_view, 3> kConValor = {"--manifest", "--dir", "--server"};
  static constexpr std::array<std::string_view, 4> kBanderas = {"--auto", "--sin-autoupdate", "--reparar",
                                                                "--jugar"};
  Argumentos a;
  std::size_t i = 0;
  while (i < argumentos.size()) {
    const std::string& arg = argumentos[i];
    bool hecho = false;
    for (std::string_view o : kConValor) {
      // The next word becomes the value whatever it looks like: "--dir --auto" stores "--auto"
      // under "dir" and sets no flag.
      if (arg == o && i + 1 < argumentos.size()) {
        a.m_[arg.substr(2)] = argumentos[i + 1];
        i += 2;
        hecho = true;
        break;
      }
    }
    if (hecho) continue;
    for (std::string_view o : kBanderas) {
      if (arg == o) a.m_[arg.substr(2)] = true;
    }
    ++i;
  }
  return a;
}

}  // namespace tvh
