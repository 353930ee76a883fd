/*
 * Checks the count of nesting levels in a JSON text, the limit of 64 levels that lee_json enforces
 * on it, and the skipping of a leading byte order mark.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"

namespace tvh {
namespace {

TEST(Json, AnidamientoSinContarLoQueHayEnTextos) {
  struct Caso {
    std::string texto;
    int nivel;
  };
  // An escaped quote keeps the text open, but after an escaped backslash the next quote closes it,
  // so the brackets that follow count: 3.
  const Caso casos[] = {
      {"7", 0},
      {"[]", 1},
      {"{\"a\":[[1],{\"b\":[]}]}", 4},
      {"[\"[[[[\"]", 1},
      {"[\"\\\"[[\"]", 1},
      {"[\"\\\\\",[[]]]", 3},
      {"[\"sin cerrar [[[", 1},
      {"]]][", 1},
  };
  for (const Caso& c : casos) EXPECT_EQ(anidamiento_json(c.texto), c.nivel) << c.texto;
}

TEST(Json, DemasiadoHondoEsUnErrorClaro) {
  const std::string justo = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(lee_json(justo).size(), 1u);
  for (std::size_t n : {std::size_t{65}, std::size_t{100000}}) {
    // The object adds a level of its own: 65 brackets make 66.
    const std::string hondo = "{\"x\":" + std::string(n, '[') + std::string(n, ']') + "}";
    try {
      lee_json(hondo);
      ADD_FAILURE() << n;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "documento JSON anidado a más de 64 niveles");
    }
  }
}

TEST(Json, MarcaDeOrdenDeBytesSeSalta) {
  EXPECT_EQ(lee_json("\xEF\xBB\xBF{\"a\":1}")["a"], 1);
  EXPECT_EQ(lee_json<nlohmann::json>("[1]").size(), 1u);
}

}  // namespace
}  // namespace tvh
