// The command line of one run, as every layer reads it (parsed by the entry point).
#pragma once

#include <map>
#include <string>
#include <variant>

namespace tvh {

// Option key (without the leading dashes) to its text, or true for a flag.
class Argumentos {
 public:
  using Valor = std::variant<std::string, bool>;

  // Present and not empty text (or a flag that is set).
  bool tiene(const std::string& clave) const;
  // The text of a value option; "" when absent or a flag.
  std::string texto(const std::string& clave) const;
  const std::map<std::string, Valor>& mapa() const { return m_; }

  std::map<std::string, Valor> m_;
};

}  // namespace tvh
