// What only Windows has: command lines quoted for CommandLineToArgvW and the C
// runtime, sorted environment blocks, names without case, drive letters.
#include <gtest/gtest.h>

#include "platform/consola.h"
#include "platform/procesos_win32.h"
#include "platform/servicios.h"
#include "tests/soporte/informe_hijo.h"

namespace tvh {
namespace {

const fs::path kHijo = TVH_HIJO_PRUEBA;

TEST(ServiciosWin32, CitaArgumentos) {
  struct Caso {
    std::wstring argumento;
    std::wstring citado;
  };
  const Caso casos[] = {
      {L"simple", L"simple"},
      {L"", L"\"\""},
      {L"con espacios", L"\"con espacios\""},
      {L"tab\tulador", L"\"tab\tulador\""},
      {L"a\"b", L"\"a\\\"b\""},
      // Backslashes are escapes only before a quote.
      {L"barra\\invertida", L"barra\\invertida"},
      {L"a\\\\b c", L"\"a\\\\b c\""},
      {L"fin\\", L"fin\\"},
      // Before the closing quote they double, or the quote would be escaped.
      {L"C:\\carpeta con espacios\\", L"\"C:\\carpeta con espacios\\\\\""},
      {L"\\\\\"", L"\"\\\\\\\\\\\"\""},
      {L"%PATH% ^&", L"\"%PATH% ^&\""},
  };
  for (const Caso& c : casos) EXPECT_EQ(cita_argumento(c.argumento), c.citado);
  EXPECT_EQ(linea_de_ordenes(L"C:\\Program Files\\x.exe", {L"a b", L"", L"c"}),
            L"\"C:\\Program Files\\x.exe\" \"a b\" \"\" c");
}

TEST(ServiciosWin32, BloqueDeEntornoOrdenadoSinMayusculas) {
  struct Caso {
    std::vector<std::wstring> entradas;
    std::wstring bloque;
  };
  using namespace std::string_literals;
  const Caso casos[] = {
      {{}, L"\0\0"s},
      {{L"A=1"}, L"A=1\0\0"s},
      // '_' sorts after the letters once they are upper case; the drive entries first.
      {{L"b=2", L"_x=3", L"A=1", L"=C:=C:\\x", L"a2=4"}, L"=C:=C:\\x\0A=1\0a2=4\0b=2\0_x=3\0\0"s},
      {{L"PATH=a=b", L"Path2=c"}, L"PATH=a=b\0Path2=c\0\0"s},
  };
  for (const Caso& c : casos) EXPECT_EQ(bloque_entorno(c.entradas), c.bloque);
}

TEST(ServiciosWin32, EjecutaBuscaEnElPathYReemplazaSinMayusculas) {
  ResultadoProceso r = ejecuta("cmd", {"/d", "/c", "echo hola& exit 4"}, {}, 20.0);
  EXPECT_EQ(r.salida, "hola\r\n");
  EXPECT_EQ(r.codigo, 4);
  r = ejecuta(kHijo.string(), {"-", "0"}, {{"pAtH", "nuevo"}}, 20.0);
  EXPECT_EQ(prueba::variables(prueba::lee_informe(r.salida), "PATH", true), std::vector<std::string>{"nuevo"});
}

TEST(ServiciosWin32, EspacioLibreDeUnaUnidadQueNoExiste) {
  std::wstring unidad;
  for (wchar_t l = L'Q'; l <= L'Y' && unidad.empty(); ++l) {
    if (!fs::exists(std::wstring(1, l) + L":\\")) unidad = std::wstring(1, l) + L":\\";
  }
  ASSERT_FALSE(unidad.empty());
  EXPECT_FALSE(espacio_libre(fs::path(unidad) / L"juego" / L"datos").has_value()) << fs::path(unidad);
}

}  // namespace
}  // namespace tvh
