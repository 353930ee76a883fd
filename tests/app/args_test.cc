/*
 * Checks how args_cli turns an argument list into a map of options, comparing whole maps so that a
 * surplus key fails too.
 */
#include "app/args.h"

#include <gtest/gtest.h>

namespace tvh {
namespace {

struct Caso {
  std::vector<std::string> argv;
  std::map<std::string, Argumentos::Valor> esperado;
};

TEST(ArgsCli, TablaDeCasos) {
  // "--dir" takes the next argument even if it starts with dashes, and is dropped when nothing
  // follows; of repeated options the last wins.
  const Caso casos[] = {
      {{}, {}},
      {{"--dir", "--auto"}, {{"dir", std::string("--auto")}}},
      {{"--auto", "--dir"}, {{"auto", true}}},
      {{"--server", "a", "--server", "b"}, {{"server", std::string("b")}}},
      {{"--AUTO", "-auto", "--auto=1", "x"}, {}},
      {{"--jugar"}, {{"jugar", true}}},
      {{"--dir", "C:\\Juegos\\Mi Carpeta", "--reparar", "--sin-autoupdate"},
       {{"dir", std::string("C:\\Juegos\\Mi Carpeta")}, {"reparar", true}, {"sin-autoupdate", true}}},
      {{"--manifest", "", "--auto"}, {{"manifest", std::string("")}, {"auto", true}}},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(args_cli(c.argv).mapa(), c.esperado) << (c.argv.empty() ? "" : c.argv[0]);
  }
}

// The empty text is still in the map, as the table above shows; only tiene treats it as absent.
TEST(ArgsCli, UnValorVacioCuentaComoAusente) {
  Argumentos a = args_cli({"--manifest", "", "--auto"});
  EXPECT_FALSE(a.tiene("manifest"));
  EXPECT_TRUE(a.tiene("auto"));
  EXPECT_FALSE(a.tiene("dir"));
  EXPECT_EQ(a.texto("auto"), "");
}

}  // namespace
}  // namespace tvh
