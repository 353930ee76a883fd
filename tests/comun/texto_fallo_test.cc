/*
 * Throws real exceptions of several kinds and checks how texto_fallo words them: a plain Error
 * starts with its own text, the others get words in front and the original what() in parentheses.
 * JSON failures come from the library itself, so its error numbers in the expected text are the
 * true ones.
 */
#include "comun/texto_fallo.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>

namespace tvh {
namespace {

TEST(TextoFallo, DocumentosJsonYLoDemas) {
  struct Caso {
    const char* nombre;
    // std::function<void()> discards what the lambdas return.
    std::function<void()> lanza;
    std::string inicio;  // of the text; it ends in ")" when it starts with words of ours
  };
  const Caso casos[] = {
      {"JSON roto", [] { return nlohmann::json::parse("{roto"); },
       "documento JSON no válido ([json.exception.parse_error.101] "},
      {"tipo equivocado", [] { return nlohmann::json("texto").get<int>(); },
       "documento JSON no válido ([json.exception.type_error.302] "},
      {"texto que no es UTF-8", [] { return nlohmann::json("\xFF").dump(); },
       "documento JSON no válido ([json.exception.type_error.316] "},
      {"Error", [] { throw Error("no se pudo descargar a.bin"); }, "no se pudo descargar a.bin"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "memoria insuficiente (std::bad_alloc)"},
      {"runtime_error", [] { throw std::runtime_error("algo"); }, "error interno (algo)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    try {
      c.lanza();
      ADD_FAILURE() << "no lanzó";
    } catch (const std::exception& e) {
      const std::string t = texto_fallo(e);
      EXPECT_EQ(t.rfind(c.inicio, 0), 0u) << t;
      // Without a parenthesis in inicio the suffix is empty, which ends_with accepts for any
      // string.
      EXPECT_TRUE(t.ends_with(c.inicio.find('(') == std::string::npos ? "" : ")")) << t;
    }
  }
}

}  // namespace
}  // namespace tvh
