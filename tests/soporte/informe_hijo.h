// Reading tvh-hijo-prueba's report in the tests: lines "clave<TAB>valor".
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tvh::prueba {

using Informe = std::multimap<std::string, std::string>;

inline Informe lee_informe(const std::string& texto) {
  Informe r;
  std::istringstream in(texto);
  for (std::string linea; std::getline(in, linea);) {
    // getline removes only the \n, so a CRLF line still ends in \r here.
    if (!linea.empty() && linea.back() == '\r') linea.pop_back();
    auto tab = linea.find('\t');
    // Only the first tab splits, so a value may hold more of them. With no tab, substr(0, npos)
    // takes the whole line as key and the value is empty.
    r.emplace(linea.substr(0, tab), tab == std::string::npos ? "" : linea.substr(tab + 1));
  }
  return r;
}

// A missing key gives a marker text instead of throwing, so a failed comparison names the key.
inline std::string uno(const Informe& informe, const std::string& clave) {
  auto it = informe.find(clave);
  return it == informe.end() ? "<falta " + clave + ">" : it->second;
}

inline std::vector<std::string> todos(const Informe& informe, const std::string& clave) {
  std::vector<std::string> v;
  // Equal keys keep their insertion order in a multimap, so the values come out in report order.
  for (auto [a, b] = informe.equal_range(clave); a != b; ++a) v.push_back(a->second);
  return v;
}

// The values of every environment entry named `nombre`, the name compared as
// `sin_mayusculas` says (Windows names ignore case).
inline std::vector<std::string> variables(const Informe& informe, const std::string& nombre, bool sin_mayusculas) {
  auto igual = [&](std::string a) {
    if (a.size() != nombre.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = nombre[i];
      // ASCII letters only: 'a' is 97 and becomes 65, 'A'.
      if (sin_mayusculas && x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (sin_mayusculas && y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
      if (x != y) return false;
    }
    return true;
  };
  std::vector<std::string> v;
  for (const std::string& e : todos(informe, "env")) {
    auto igual_en = e.find('=');
    // The first '=' ends the name: A=b=c yields b=c.
    if (igual_en != std::string::npos && igual(e.substr(0, igual_en))) v.push_back(e.substr(igual_en + 1));
  }
  return v;
}

}  // namespace tvh::prueba
