// The command line, any arguments (the input split at byte 0): parsing never
// fails, only the known options come out, and each holds what the last use of it
// on the line gave, read left to right as the launcher documents.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "fuzz/comun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace tvh;
  using namespace tvh::fuzz;
  std::vector<std::string> argumentos;
  if (n > 0) {
    for (std::string_view p : parte(std::string_view(reinterpret_cast<const char*>(datos), n), '\0')) {
      argumentos.emplace_back(p);
    }
  }

  Argumentos a;
  try {
    a = args_cli(argumentos);
  } catch (...) {
    falla();
  }

  // Read independently: an option that takes a value consumes the next argument
  // when there is one (whatever it looks like); a flag stands alone; anything else,
  // and a value option with nothing after it, is skipped.
  static const std::set<std::string> con_valor = {"--manifest", "--dir", "--server"};
  static const std::set<std::string> banderas = {"--auto", "--sin-autoupdate", "--reparar", "--jugar"};
  std::map<std::string, Argumentos::Valor> esperado;
  for (std::size_t i = 0; i < argumentos.size(); ++i) {
    const std::string& arg = argumentos[i];
    if (con_valor.count(arg) != 0 && i + 1 < argumentos.size()) {
      esperado[arg.substr(2)] = argumentos[++i];
    } else if (banderas.count(arg) != 0) {
      esperado[arg.substr(2)] = true;
    }
  }
  exige(a.mapa() == esperado);

  for (const auto& [clave, valor] : a.mapa()) {
    const auto* texto = std::get_if<std::string>(&valor);
    exige(a.tiene(clave) == (texto == nullptr || !texto->empty()));
    exige(a.texto(clave) == (texto != nullptr ? *texto : std::string()));
  }
  exige(!a.tiene("no-es-opcion") && a.texto("no-es-opcion").empty());
  return 0;
}
