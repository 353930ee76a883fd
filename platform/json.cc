/*
 * Finds how deeply arrays and objects nest in one scan of the text that builds no values, so that
 * lee_json can refuse a document past the bound before parsing it.
 */
#include "platform/json.h"

#include <cstring>
#include <string>

#include "platform/error.h"

namespace tvh {

int anidamiento_json(std::string_view texto) {
  int nivel = 0;
  int maximo = 0;
  const char* p = texto.data();
  const char* fin = p + texto.size();
  while (p < fin) {
    char c = *p++;
    if (c == '"') {
      // Brackets inside strings do not count; skip to the closing quote.
      while (p < fin) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(fin - p)));
        if (q == nullptr) return maximo;
        std::size_t barras = 0;
        // An even run of backslashes leaves the quote closing: \\" ends the string, \" does not.
        for (const char* b = q; b > p && b[-1] == '\\'; --b) ++barras;
        p = q + 1;
        if (barras % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++nivel > maximo) maximo = nivel;
    } else if ((c == ']' || c == '}') && nivel > 0) {
      // Kept from going below zero, or stray closers would hide later depth: ]][[ gives 2.
      --nivel;
    }
  }
  return maximo;
}

void comprueba_anidamiento(std::string_view texto) {
  if (anidamiento_json(texto) > kAnidamientoMaximo) {
    throw Error("documento JSON anidado a más de " + std::to_string(kAnidamientoMaximo) + " niveles");
  }
}

}  // namespace tvh
