// The text a player gets for anything caught, on every platform.
#include "platform/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <new>
#include <system_error>
#include <utility>

#include "platform/ficheros.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

// The C library's own text, which every cause keeps in parentheses.
std::string sistema(std::errc c) { return std::make_error_code(c).message(); }

// Throws for real, so texto_excepcion gets a base reference and must find the actual type by
// itself. The fallback text matches no expected one, so a function that does not throw fails the
// comparison.
std::string texto_lanzado(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return texto_excepcion(e);
  }
  return "(sin excepción)";
}

// A cap is said as it is: the signature's 64 KiB never reads "0 MiB".
TEST(TextoLimite, LaUnidadMayorQueLoDiceExacto) {
  // A unit is used only when it divides the number exactly: 1536 is one and a half KiB and stays
  // in bytes, and 1 MiB + 1024 is 1025 * 1024, hence "1025 KiB". Zero divides by every unit but is
  // still said in bytes. The ull on 4 << 30 is needed because the result does not fit in 32 bits.
  const std::pair<std::uint64_t, const char*> casos[] = {
      {0, "0 bytes"},           {1, "1 byte"},       {1000, "1000 bytes"},          {1024, "1 KiB"},
      {64 << 10, "64 KiB"},     {1536, "1536 bytes"}, {std::uint64_t{1} << 20, "1 MiB"}, {256ull << 20, "256 MiB"},
      {(1ull << 20) + 1024, "1025 KiB"}, {4ull << 30, "4 GiB"},
  };
  for (const auto& [n, texto] : casos) EXPECT_EQ(texto_limite(n), texto) << n;
}

TEST(TextoExcepcion, CadaTipoSeLeeEnEspanol) {
  // Built from UTF-8 explicitly, because on Windows a path made from a narrow string is read in
  // the system's code page and the accent could change.
  const fs::path ruta = ruta_de_utf8("/juego/Data/común.MPQ");
  const fs::path otra = ruta_de_utf8("/juego/Data/nuevo.MPQ");
  const auto falta = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Caso {
    const char* nombre;
    std::function<void()> lanza;
    std::string esperado;
  };
  // The program's own errors keep their text as it is. A filesystem_error is also a system_error,
  // so it has to be recognised first or its paths would be lost; its "cannot open" is dropped. A
  // code without words of its own gives its number, and other standard exceptions become "error
  // interno". The system's part comes from sistema() because its wording differs between
  // platforms.
  const Caso casos[] = {
      {"Error", [] { throw Error("no se pudo descargar a.bin"); }, "no se pudo descargar a.bin"},
      {"ErrorAcceso", [] { throw ErrorAcceso("no se pudo renombrar 'x'"); }, "no se pudo renombrar 'x'"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "memoria insuficiente (std::bad_alloc)"},
      {"filesystem_error con ruta", [&] { throw fs::filesystem_error("cannot open", ruta, falta); },
       "no se pudo usar '" + utf8_de_ruta(ruta) + "': no existe (" + sistema(std::errc::no_such_file_or_directory) +
           ")"},
      {"filesystem_error con dos rutas",
       [&] { throw fs::filesystem_error("cannot rename", ruta, otra, std::make_error_code(std::errc::file_exists)); },
       "no se pudo usar '" + utf8_de_ruta(ruta) + "' y '" + utf8_de_ruta(otra) + "': ya existe (" +
           sistema(std::errc::file_exists) + ")"},
      {"filesystem_error sin ruta",
       [] { throw fs::filesystem_error("space", std::make_error_code(std::errc::no_space_on_device)); },
       "no queda espacio en el disco (" + sistema(std::errc::no_space_on_device) + ")"},
      // What std::thread throws when no thread can be started.
      {"system_error",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
       "recursos del sistema agotados (" + sistema(std::errc::resource_unavailable_try_again) + ")"},
      {"system_error sin palabras",
       [] { throw std::system_error(std::make_error_code(std::errc::invalid_seek)); },
       "error del sistema " + std::to_string(static_cast<int>(std::errc::invalid_seek)) + " (" +
           sistema(std::errc::invalid_seek) + ")"},
      {"runtime_error", [] { throw std::runtime_error("vector::_M_range_check"); },
       "error interno (vector::_M_range_check)"},
      {"logic_error", [] { throw std::out_of_range("map::at"); }, "error interno (map::at)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(texto_lanzado(c.lanza), c.esperado);
  }
}

TEST(TextoExcepcion, UnFalloRealDeLaBibliotecaDeFicheros) {
  prueba::CarpetaTemporal t;
  const fs::path p = t / ruta_de_utf8("no-está.bin");
  // The file is never created, so the library itself picks the error code and its category, unlike
  // the table's hand-made ones.
  const std::string texto = texto_lanzado([&] { (void)fs::file_size(p); });
  const std::string inicio = "no se pudo usar '" + utf8_de_ruta(p) + "': no existe (";
  EXPECT_EQ(texto.rfind(inicio, 0), 0u) << texto;
  // The extra 1 is the closing parenthesis: with an empty system text the length would be exactly
  // inicio.size() + 1.
  EXPECT_GT(texto.size(), inicio.size() + 1) << "the system's own text follows: " << texto;
  EXPECT_TRUE(texto.ends_with(")")) << texto;
}

}  // namespace
}  // namespace tvh
