// The game client's Config.wtf rewrite. The input is the old file, the portal
// address and the manifest's extra settings (JSON), separated by bytes 0; an empty
// first piece means no old file. When the rewrite succeeds: each forced key holds
// its value on every line that sets it (at least one), every other line of the old
// file is kept in its place, the text is UTF-8 with CR LF after every line, and
// rewriting it again changes nothing. When it fails, the old file is untouched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/ajustes.h"
#include "fuzz/comun.h"
#include "game/config_wtf.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/json.h"

namespace tvh::fuzz {
namespace {

bool es_blanco(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1f'); }

// The key a line sets: its second word when its first is exactly SET.
std::optional<std::string> clave_de(const std::string& linea) {
  std::vector<std::string> palabras;
  std::size_t i = 0;
  while (palabras.size() < 2) {
    while (i < linea.size() && es_blanco(linea[i])) ++i;
    if (i == linea.size()) break;
    std::size_t j = i;
    while (j < linea.size() && !es_blanco(linea[j])) ++j;
    palabras.push_back(linea.substr(i, j - i));
    i = j;
  }
  if (palabras.size() < 2 || palabras[0] != "SET") return std::nullopt;
  return palabras[1];
}

using Forzados = std::vector<std::pair<std::string, std::string>>;

const std::string* forzado(const Forzados& f, const std::string& clave) {
  for (const auto& [k, v] : f) {
    if (k == clave) return &v;
  }
  return nullptr;
}

// The forced settings in their order: defaults, the extra's members, the portal.
Forzados forzados(const std::string& portal, const Json& extra) {
  Forzados f;
  auto pon = [&](const std::string& k, const std::string& v) {
    for (auto& [clave, valor] : f) {
      if (clave == k) {
        valor = v;
        return;
      }
    }
    f.emplace_back(k, v);
  };
  for (const auto& [k, v] : CONFIG_WTF_DEFECTO) pon(std::string(k), std::string(v));
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) {
      if (v.is_null()) continue;
      pon(k, v.is_string() ? v.get<std::string>() : v.is_boolean() ? (v.get<bool>() ? "1" : "0") : v.dump());
    }
  }
  pon("portal", portal);
  return f;
}

std::string linea_set(const std::string& k, const std::string& v) { return "SET " + k + " \"" + v + "\""; }

void comprueba(const std::optional<std::string>& antes, const Forzados& f, const std::string& despues) {
  exige(repara_utf8(despues) == despues);
  exige(despues.empty() || despues.ends_with("\r\n"));
  std::vector<std::string> salida;
  for (std::size_t i = 0; i < despues.size();) {
    std::size_t k = despues.find("\r\n", i);
    salida.push_back(despues.substr(i, k - i));
    i = k + 2;
  }
  exige(parte_lineas(despues) == salida);

  // Line by line against the old file, then the keys it lacked, in order.
  std::vector<std::string> entrada = antes ? parte_lineas(repara_utf8(*antes)) : std::vector<std::string>();
  exige(salida.size() >= entrada.size());
  std::vector<std::string> vistos;
  for (std::size_t i = 0; i < entrada.size(); ++i) {
    std::optional<std::string> k = clave_de(entrada[i]);
    const std::string* v = k ? forzado(f, *k) : nullptr;
    if (v != nullptr) {
      exige(salida[i] == linea_set(*k, *v));
      vistos.push_back(*k);
    } else {
      exige(salida[i] == entrada[i]);
    }
  }
  std::size_t i = entrada.size();
  for (const auto& [k, v] : f) {
    if (std::find(vistos.begin(), vistos.end(), k) != vistos.end()) continue;
    exige(i < salida.size() && salida[i] == linea_set(k, v));
    ++i;
  }
  exige(i == salida.size());

  // Read back, every forced key is set, each time to its value.
  for (const auto& [k, v] : f) {
    std::size_t veces = 0;
    for (const std::string& l : salida) {
      if (clave_de(l) == k) {
        exige(l == linea_set(k, v));
        ++veces;
      }
    }
    exige(veces >= 1);
  }
}

}  // namespace
}  // namespace tvh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace tvh;
  using namespace tvh::fuzz;
  std::vector<std::string_view> piezas = parte(std::string_view(reinterpret_cast<const char*>(datos), n), '\0', 3);
  piezas.resize(3);
  std::optional<std::string> antes;
  if (!piezas[0].empty()) antes = std::string(piezas[0]);
  const std::string portal(piezas[1]);
  Json extra = Json::object();
  try {
    extra = lee_json(piezas[2]);
  } catch (const std::exception&) {
  }

  static const fs::path retail = carpeta_proceso() / "_retail_";
  const fs::path wtf = retail / "WTF" / "Config.wtf";
  std::error_code ec;
  fs::remove_all(retail, ec);
  if (antes) {
    crea_carpetas(wtf.parent_path());
    escribe_fichero(wtf, *antes);
  }

  try {
    escribe_config_wtf(retail, portal, extra);
  } catch (const Error&) {
    exige(antes ? es_fichero(wtf) && lee_fichero(wtf) == *antes : !fs::exists(wtf));
    return 0;
  }
  const std::string despues = lee_fichero(wtf);
  comprueba(antes, forzados(portal, extra), despues);

  escribe_config_wtf(retail, portal, extra);
  exige(lee_fichero(wtf) == despues);
  return 0;
}
