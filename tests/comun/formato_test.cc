/*
 * Checks the texts shown to the player: sizes and durations, then error messages and paths made to
 * fit a given width. The shortening functions don't measure anything themselves; they take a
 * predicate that says whether a candidate fits, which hasta builds here from a character count.
 * Fitting a line combines the other steps, moving the cause forward, shortening the path and
 * cutting the end.
 */
#include "comun/formato.h"

#include <gtest/gtest.h>

namespace tvh {
namespace {

TEST(Bonito, Tabla) {
  // Units go by 1000 and stop at GB. The unit is chosen before rounding, so 999999 stays in KB as
  // 1000,0. Bytes are truncated, while decimals round to the nearest: 1.25 is an exact tie and
  // goes to the even 1,2, but 1.35 is stored slightly above the half and gives 1,4.
  const std::pair<double, const char*> casos[] = {
      {0, "0 B"},           {999.9, "999 B"},           {1000, "1,0 KB"},
      {1250, "1,2 KB"},     {1350, "1,4 KB"},           {999999, "1000,0 KB"},
      {67108864, "67,1 MB"}, {130000000000, "130,0 GB"}, {2500000000000, "2500,0 GB"},
      {25000000, "25,0 MB"}, {3400000000, "3,4 GB"},     {1050, "1,1 KB"} /* 1.05 is just above half */,
  };
  for (auto [n, esperado] : casos) EXPECT_EQ(bonito(n), esperado) << n;
}

TEST(Tiempo, Tabla) {
  // Everything is cut down, never rounded up: 3725 s is 1 h, 2 min and 5 s, and the 5 s are
  // dropped. Hours do not roll over into days.
  const std::pair<double, const char*> casos[] = {
      {0, "0 s"},         {59.9, "59 s"},         {60, "1 min"},         {3599, "59 min"},
      {3600, "1 h 00 min"}, {3725, "1 h 02 min"}, {90061, "25 h 01 min"}, {344, "5 min"},
  };
  for (auto [s, esperado] : casos) EXPECT_EQ(tiempo(s), esperado) << s;
}

// Widths counted in characters, as a stand-in for the window's measure.
Cabe hasta(std::size_t n) {
  return [n](const std::string& t) {
    std::size_t c = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three bytes of an
    // ellipsis count as one character.
    for (unsigned char b : t) c += (b & 0xC0) != 0x80;
    return c <= n;
  };
}

std::string ruta_de_300() {
  std::string r = "C:\\Juegos";
  // Ends at carpeta30 with 309 characters: 9 for the root, 10 names of 9 with their separator and
  // 21 of 10.
  for (int i = 0; r.size() < 300; ++i) r += "\\carpeta" + std::to_string(i);
  return r;
}

TEST(TextosLargos, CausaAntesQueLaRuta) {
  // The cause is what follows the closing quote and colon, so the apostrophe in O'Brien does not
  // end the path. A context before the failed operation, as with Config.wtf, keeps its place at
  // the front.
  const std::pair<const char*, const char*> casos[] = {
      {"no se pudo borrar 'C:\\x\\d.part.json': en uso por otro programa (Sharing violation, código 32)",
       "en uso por otro programa (Sharing violation, código 32) \xE2\x80\x94 no se pudo borrar 'C:\\x\\d.part.json'"},
      {"'C:\\x': no existe", "no existe \xE2\x80\x94 'C:\\x'"},
      {"No se pudo escribir Config.wtf: no se pudo abrir 'C:\\x': es una carpeta",
       "No se pudo escribir Config.wtf: es una carpeta \xE2\x80\x94 no se pudo abrir 'C:\\x'"},
      {"no se pudo abrir 'C:\\O'Brien\\x': permiso denegado",
       "permiso denegado \xE2\x80\x94 no se pudo abrir 'C:\\O'Brien\\x'"},
      // Nested in a parenthesis, or with nothing after it: left alone.
      {"no se pudo descargar a.bin (no se pudo abrir 'C:\\x': no existe)",
       "no se pudo descargar a.bin (no se pudo abrir 'C:\\x': no existe)"},
      {"md5 incorrecto", "md5 incorrecto"},
      {"no se pudo borrar 'C:\\x': ", "no se pudo borrar 'C:\\x': "},
  };
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(causa_primero(texto), esperado) << texto;
}

TEST(TextosLargos, RutaAcortadaPorEnMedio) {
  const std::string larga = ruta_de_300();
  const std::string ultima = larga.substr(larga.rfind('\\') + 1);
  struct Caso {
    std::size_t cabe;
    std::string esperado;
  };
  // Whole folders go first, from the middle. At 40 the result has 31 characters, and carpeta28
  // would make it 41. Only when the root and the last name are too wide is that name cut inside.
  // The literals are split before 30 and 0 because a hex escape would take those digits as its
  // own.
  const Caso casos[] = {
      {400, larga},
      {40, "C:\\Juegos\\\xE2\x80\xA6\\carpeta29\\" + ultima},
      {25, "C:\\Juegos\\\xE2\x80\xA6\\" + ultima},
      {16, "C:\\\xE2\x80\xA6\\" + ultima},
      {10, "C:\\\xE2\x80\xA6\\ca\xE2\x80\xA6" "30"},
      {2, "C:\\\xE2\x80\xA6\\c\xE2\x80\xA6" "0"},  // nothing fits: the shortest
  };
  for (const Caso& c : casos) EXPECT_EQ(acorta_ruta(larga, hasta(c.cabe)), c.esperado) << c.cabe;
  EXPECT_EQ(acorta_ruta("/home/jugador/Juegos/TORVENHOLD/_retail_", hasta(30)), "/home/\xE2\x80\xA6/TORVENHOLD/_retail_");
  EXPECT_EQ(acorta_ruta("sin-separador-alguno", hasta(10)), "sin-\xE2\x80\xA6lguno");
}

TEST(TextosLargos, LineaAjustada) {
  const std::string larga = ruta_de_300();
  const std::string fallo = "no se pudo borrar '" + larga + "\\data.001.part.json': en uso por otro programa";
  EXPECT_EQ(ajusta_linea("corta", hasta(80)), "corta");
  // The cause first, the path losing its middle, all within 80 characters.
  const std::string r = ajusta_linea(fallo, hasta(80));
  // This has 77 characters; keeping carpeta30 as well would need 87.
  EXPECT_EQ(r, "en uso por otro programa \xE2\x80\x94 no se pudo borrar 'C:\\Juegos\\\xE2\x80\xA6\\"
               "data.001.part.json'");
  EXPECT_TRUE(hasta(80)(r));
  // Narrower than the cause and the shortest path: the end goes.
  const std::string c = ajusta_linea(fallo, hasta(30));
  // Exactly 30 characters, the ellipsis included.
  EXPECT_EQ(c, "en uso por otro programa \xE2\x80\x94 no\xE2\x80\xA6");
  EXPECT_EQ(ajusta_linea(std::string(100, 'x'), hasta(10)), std::string(9, 'x') + "\xE2\x80\xA6");
}

TEST(TextosLargos, CausaSinLaRuta) {
  // Unlike causa_primero, this drops the failed operation along with its path, and keeps only an
  // outer context such as the one about Config.wtf. A text with no quoted path followed by a cause
  // comes back unchanged.
  const std::pair<std::string, std::string> casos[] = {
      {"no se pudo crear la carpeta 'C:\\Program Files\\T': permiso denegado (Access denied, código 5)",
       "permiso denegado (Access denied, código 5)"},
      {"la ruta 'C:\\x': tiene 300 caracteres y el juego admite 225", "tiene 300 caracteres y el juego admite 225"},
      {"No se pudo escribir Config.wtf: no se pudo abrir 'C:\\W\\Config.wtf': es una carpeta",
       "No se pudo escribir Config.wtf: es una carpeta"},
      {"permiso denegado", "permiso denegado"},
      // A path inside a nested cause is part of it.
      {"fallo (no se pudo abrir 'x': no existe)", "fallo (no se pudo abrir 'x': no existe)"},
  };
  for (const auto& [texto, causa] : casos) EXPECT_EQ(sin_ruta(texto), causa) << texto;
}

}  // namespace
}  // namespace tvh
