// JSON documents read from disk or the network, with a bound on nesting. The
// parser itself copes with any depth, but copying, printing and comparing a value
// recurse once per level: a hostile document 100 000 levels deep would overflow
// the stack long after it was accepted. No document of the launcher needs more
// than a handful of levels.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tvh {

// Every document the launcher reads or writes keeps its keys in the order read.
using Json = nlohmann::ordered_json;

inline constexpr int kAnidamientoMaximo = 64;

// The deepest nesting of arrays and objects in `texto` (0 for a scalar), counted
// without parsing; meaningful for valid JSON, harmless for anything else.
int anidamiento_json(std::string_view texto);

// Throws Error "documento JSON anidado a más de 64 niveles" when `texto` nests
// deeper than the bound.
void comprueba_anidamiento(std::string_view texto);

// Parses `texto` (a leading UTF-8 byte order mark is skipped) after the nesting
// check. Throws Error for too deep a document and nlohmann's exception for
// malformed text.
template <class J = nlohmann::ordered_json>
J lee_json(std::string_view texto) {
  if (texto.substr(0, 3) == "\xEF\xBB\xBF") texto.remove_prefix(3);
  comprueba_anidamiento(texto);
  return J::parse(texto);
}

}  // namespace tvh
