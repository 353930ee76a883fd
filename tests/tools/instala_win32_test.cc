// What only Windows shows: another spelling of a listed file in `borrar` (a letter
// beyond ASCII in another case, the file's 8.3 short name) names that very file and
// is spared, run after run, while a really obsolete file still goes. With the real
// tvh-publica and tvh-instala, as a support person would run them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ficheros.h"
#include "platform/servicios.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

// The 8.3 name the file system gave `p`'s last component, or "" when it has none.
std::string nombre_corto(const fs::path& p) {
  wchar_t corto[MAX_PATH] = {};
  const DWORD n = GetShortPathNameW(p.c_str(), corto, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  const std::string nombre = utf8_de_ruta(fs::path(corto).filename());
  return nombre == utf8_de_ruta(p.filename()) ? std::string() : nombre;
}

TEST(InstalaWin32, BorrarNoBorraOtraGrafiaDeUnArchivoDeLaLista) {
  CarpetaTemporal t;
  const std::vector<std::pair<std::string, std::string>> ficheros = {
      {"_retail_/Burralis Game Launcher.exe", "MZ conector"},
      {"_retail_/Interface/MONTA\xC3\x91" "A.blp", "sierra"},
      {"_retail_/Wow.exe", "MZ juego"},
  };
  for (const auto& [rel, datos] : ficheros) escribe(t / "srv" / "files" / ruta_de_utf8(rel), datos);
  ResultadoProceso pub = ejecuta(TVH_PUBLICA,
                                 {"--carpeta", utf8_de_ruta(t / "srv" / "files"), "--salida",
                                  utf8_de_ruta(t / "srv" / "manifest.json"), "--base-url", "files/"},
                                 {}, 120);
  ASSERT_EQ(pub.codigo, 0) << pub.error;
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  const std::vector<std::string> orden = {"--manifest", servidor.url("manifest.json"), "--dir", utf8_de_ruta(juego),
                                          "--log", utf8_de_ruta(t / "instala.log")};
  ResultadoProceso r = ejecuta(TVH_INSTALA, orden, {}, 300);
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");

  nlohmann::ordered_json m = nlohmann::ordered_json::parse(lee(t / "srv" / "manifest.json"));
  m["borrar"] = {"_retail_/Interface/monta\xC3\xB1" "a.blp", "_retail_/viejo.dll"};
  const std::string corto = nombre_corto(juego / "_retail_" / "Burralis Game Launcher.exe");
  if (!corto.empty()) m["borrar"].push_back("_retail_/" + corto);
  escribe(t / "srv" / "manifest.json", m.dump());

  for (int vez = 0; vez < 2; ++vez) {
    escribe(juego / "_retail_" / "viejo.dll", "obsoleto");
    r = ejecuta(TVH_INSTALA, orden, {}, 300);
    ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
    for (const auto& [rel, datos] : ficheros) EXPECT_EQ(lee(juego / ruta_de_utf8(rel)), datos) << rel << " " << vez;
    EXPECT_FALSE(fs::exists(juego / "_retail_" / "viejo.dll")) << vez;
  }
  const std::string registro = lee(t / "instala.log");
  EXPECT_NE(registro.find("no se borra '_retail_/Interface/monta\xC3\xB1" "a.blp'"), std::string::npos) << registro;
  if (!corto.empty()) {
    EXPECT_NE(registro.find("no se borra '_retail_/" + corto + "': es el archivo '_retail_/Burralis Game Launcher.exe'"),
              std::string::npos)
        << registro;
  } else {
    std::printf("sin nombres 8.3 en esta carpeta: solo se prueba la otra grafía\n");
  }
}

}  // namespace
}  // namespace tvh::prueba
