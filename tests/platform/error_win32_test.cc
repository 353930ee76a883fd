// The Win32 codes a player can meet, Spanish first and the system's text and code
// in parentheses (Wine may lack the text of some: then the code alone).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/error.h"
#include "platform/texto_win32.h"

namespace tvh {
namespace {

// With position 0, rfind tries only the start of the string, so this is a prefix test and not a
// search.
bool empieza(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(TextoSistema, CadaCodigoEnEspanolConElTextoYElCodigo) {
  struct Caso {
    std::uint32_t codigo;
    std::string causa;
    std::string numero;
  };
  // E_OUTOFMEMORY is 0x8007000E: its low 16 bits hold 14, the value of ERROR_OUTOFMEMORY. It gets
  // the same words, but its number is shown whole and in hexadecimal.
  const Caso casos[] = {
      {ERROR_FILE_NOT_FOUND, "no existe", "2"},
      {ERROR_PATH_NOT_FOUND, "no existe", "3"},
      {ERROR_ACCESS_DENIED, "permiso denegado", "5"},
      {ERROR_SHARING_VIOLATION, "en uso por otro programa", "32"},
      {ERROR_DISK_FULL, "no queda espacio en el disco", "112"},
      {ERROR_HANDLE_DISK_FULL, "no queda espacio en el disco", "39"},
      {ERROR_FILE_TOO_LARGE, "archivo demasiado grande", "223"},
      {ERROR_FILENAME_EXCED_RANGE, "nombre demasiado largo", "206"},
      {ERROR_NOT_ENOUGH_MEMORY, "memoria insuficiente", "8"},
      {ERROR_OUTOFMEMORY, "memoria insuficiente", "14"},
      {ERROR_WRITE_PROTECT, "disco de solo lectura", "19"},
      {ERROR_ALREADY_EXISTS, "ya existe", "183"},
      {ERROR_DIR_NOT_EMPTY, "la carpeta no está vacía", "145"},
      {WSAECONNREFUSED, "conexión rechazada", "10061"},
      // An HRESULT from the window's COM calls that wraps a Win32 code.
      {static_cast<std::uint32_t>(E_OUTOFMEMORY), "memoria insuficiente", "0x8007000E"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.codigo);
    const std::string t = texto_sistema(c.codigo);
    // Only the two ends are fixed, since the system's text between them may be absent: code 5 must
    // start with "permiso denegado (" and end with "código 5)".
    EXPECT_TRUE(empieza(t, c.causa + " (")) << t;
    EXPECT_TRUE(t.ends_with("código " + c.numero + ")")) << t;
    // Windows ends many of its messages with a line break, which must not reach the player.
    EXPECT_EQ(t.find('\n'), std::string::npos) << t;
    // An error_code holds an int, where a value with the top bit set would turn negative, so the
    // HRESULT is left out here.
    if (c.codigo < 0x80000000u) {
      EXPECT_EQ(texto_codigo(std::error_code(static_cast<int>(c.codigo), std::system_category())), t);
    }
  }
}

// FormatMessage leaves a text's inserts as they are ("Bad EXE format for %1"): the
// program's name goes there, or the insert goes.
TEST(TextoSistema, LasInsercionesSeRellenanOSeQuitan) {
  struct Caso {
    std::string texto, insercion, queda;
  };
  const Caso casos[] = {
      {"Bad EXE format for %1.", "C:\\x.exe", "Bad EXE format for 'C:\\x.exe'."},
      {"Bad EXE format for %1.", "", "Bad EXE format for."},
      {"%1 no es una aplicación Win32 válida.", "C:\\x.exe", "'C:\\x.exe' no es una aplicación Win32 válida."},
      {"De %1!s! a %2: 100%% %n listo", "a", "De 'a' a: 100% listo"},
      {"sin nada que rellenar", "a", "sin nada que rellenar"},
      {"fin con %", "a", "fin con %"},
  };
  for (const Caso& c : casos) EXPECT_EQ(rellena_inserciones(c.texto, c.insercion), c.queda) << c.texto;
  // The system's own text of a code that has one (Wine's, or Windows' in its language).
  const std::string t = texto_sistema(ERROR_BAD_EXE_FORMAT, "C:\\juego\\roto.exe");
  EXPECT_EQ(t.find('%'), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("código 193)")) << t;
  if (t.find('(') + 1 != t.find("código")) {
    EXPECT_NE(t.find("'C:\\juego\\roto.exe'"), std::string::npos) << t;
  }
  EXPECT_EQ(texto_sistema(ERROR_BAD_EXE_FORMAT).find('%'), std::string::npos);
}

TEST(TextoSistema, UnCodigoSinPalabrasDiceSuNumero) {
  // Codes below 0x80000000 are written in decimal and those from there up in hexadecimal, with or
  // without words for them.
  const std::pair<std::uint32_t, std::string> casos[] = {{ERROR_INVALID_FUNCTION, "error del sistema 1"},
                                                          {0xA0001234u, "error del sistema 0xA0001234"}};
  for (const auto& [codigo, inicio] : casos) {
    const std::string t = texto_sistema(codigo);
    // Without a system message the text stops after the number; with one, the message follows in
    // parentheses.
    EXPECT_TRUE(t == inicio || (empieza(t, inicio + " (") && t.ends_with(")"))) << t;
  }
}

}  // namespace
}  // namespace tvh
