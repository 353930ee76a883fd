/*
 * Checks the launcher's settings at two levels, the free functions that turn a Json map into file
 * text and back, and the Configuracion object that gives typed access to the keys of such a file;
 * the log writer comes after them. Most settings tests put raw bytes in a temporary folder, change
 * them through the code and open the same path again, so the values compared come from disk and
 * not from memory. Trouble is reported through a callback that collects lines, while the caller
 * carries on with usable values. Tests with threads join them before reading the results.
 */
#include "comun/configuracion.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;

TEST(TextoCfg, FormaEscritaByteAByte) {
  // The text is pure ASCII with CRLF ends and one space of indent per level. A character beyond
  // U+FFFF becomes a surrogate pair: 0x1F3AE less 0x10000 is 0xF3AE, whose top bits give d83c and
  // whose low ten bits give dfae.
  Json cfg = Json::object();
  EXPECT_EQ(texto_cfg(cfg), "{}");
  cfg["install_dir"] = "C:\\Juegos\\Torvenhold\xC3\xB1";  // ñ
  cfg["burralis_acepto"] = true;
  cfg["emoji"] = "\xF0\x9F\x8E\xAE";  // U+1F3AE, outside the BMP
  cfg["lista"] = Json::array({1, "a"});
  EXPECT_EQ(texto_cfg(cfg),
            "{\r\n"
            " \"install_dir\": \"C:\\\\Juegos\\\\Torvenhold\\u00f1\",\r\n"
            " \"burralis_acepto\": true,\r\n"
            " \"emoji\": \"\\ud83c\\udfae\",\r\n"
            " \"lista\": [\r\n"
            "  1,\r\n"
            "  \"a\"\r\n"
            " ]\r\n"
            "}");
}

TEST(Cfg, IdaYVueltaConservaOrdenYClavesDesconocidas) {
  CarpetaTemporal t;
  fs::path ruta = t / "launcher_config.json";
  // The keys are out of alphabetical order on purpose of the check below: a map that sorted them
  // would put alfa first, and a key added later must come last.
  prueba::escribe(ruta, "{\"zeta\": {\"x\": [1, 2.5]}, \"install_dir\": \"D:\\\\J\\u00e9\", \"alfa\": 1}");
  Json cfg = lee_cfg(ruta);
  cfg["acceso_exe"] = "C:\\a.exe";
  std::vector<std::string> logs;
  guarda_cfg(ruta, cfg, [&](const std::string& l) { logs.push_back(l); });
  EXPECT_TRUE(logs.empty());
  Json otra = lee_cfg(ruta);
  EXPECT_EQ(otra.dump(), cfg.dump());
  std::vector<std::string> claves;
  for (auto& [k, v] : otra.items()) claves.push_back(k);
  EXPECT_EQ(claves, (std::vector<std::string>{"zeta", "install_dir", "alfa", "acceso_exe"}));
  EXPECT_EQ(otra["install_dir"], "D:\\J\xC3\xA9");
  // The save goes through a temporary file that is renamed over the real one, so none may remain
  // after a good save.
  EXPECT_FALSE(fs::exists(t / "launcher_config.tmp"));
}

TEST(Cfg, ContenidosIlegiblesDanMapaVacio) {
  CarpetaTemporal t;
  fs::path ruta = t / "launcher_config.json";
  std::vector<std::string> log;
  auto anota = [&](const std::string& l) { log.push_back(l); };
  EXPECT_EQ(lee_cfg(ruta, anota), Json::object()) << "sin fichero";
  // No file is the first start: nothing to say.
  EXPECT_TRUE(log.empty());
  // What a cut can leave too: an empty file, zeros where the text was.
  const std::string ceros(40, '\0');
  // Broken JSON, valid JSON whose root is no object, a byte that UTF-8 never uses, and the two
  // remains of a cut all end alike: an empty map and exactly one line in the log.
  for (const std::string& texto :
       std::vector<std::string>{"{no es json", "[1, 2]", "42", "\"texto\"", "{\"a\": \"\xFF\"}", "", ceros}) {
    prueba::escribe(ruta, texto);
    log.clear();
    EXPECT_EQ(lee_cfg(ruta, anota), Json::object()) << texto;
    ASSERT_EQ(log.size(), 1u) << texto;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the parser's own detail may follow.
    EXPECT_EQ(log[0].rfind("config ilegible, se usan los valores por defecto: ", 0), 0u) << log[0];
  }
}

TEST(Cfg, MarcaDeOrdenDeBytesSeSalta) {
  CarpetaTemporal t;
  fs::path ruta = t / "launcher_config.json";
  prueba::escribe(ruta, "\xEF\xBB\xBF{\"server_host\": \"mi.servidor\", \"manifest_url\": \"https://x/m.json\"}");
  Json cfg = lee_cfg(ruta);
  EXPECT_EQ(cfg["server_host"], "mi.servidor");
  EXPECT_EQ(cfg["manifest_url"], "https://x/m.json");
}

TEST(Cfg, GuardarImposibleSeAnotaYNoRompeNada) {
  CarpetaTemporal t;
  fs::path ruta = t / "launcher_config.json";
  // A non-empty folder in the way makes the rename fail, even for root.
  fs::create_directories(ruta / "ocupado");
  std::vector<std::string> logs;
  // The save must not throw: the failure comes out as one line, and the folder standing at the
  // target path is left in place.
  guarda_cfg(ruta, Json{{"a", 1}}, [&](const std::string& l) { logs.push_back(l); });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("no se pudo guardar la config: ", 0), 0u) << logs[0];
  EXPECT_TRUE(fs::is_directory(ruta));
}

// Each key read as the launcher has always read it: a value of another kind reads
// as unset, and what is unknown stays in the file, in its place.
TEST(Configuracion, ClavesConTipoYDesconocidasIntactas) {
  CarpetaTemporal t;
  const fs::path ruta = t / "launcher_config.json";
  prueba::escribe(ruta, "{\"zeta\": [1], \"install_dir\": \"\", \"server_host\": 7, \"burralis_acepto\": \"true\", "
                        "\"serie_manifest\": -3, \"hilos_verificacion\": 100000, \"minutos_servidor_ocupado\": -1, "
                        "\"limite_descarga_kib\": 512.7, \"manifest_url\": \"\"}");
  // A wrong kind or a negative serie falls back to the unset value, 100000 threads come down to
  // 64, -1 minutes gives 1800 seconds (30 minutes), and 512.7 loses its fraction.
  Configuracion c(ruta);
  EXPECT_EQ(c.carpeta(), std::nullopt) << "empty reads as none";
  EXPECT_EQ(c.servidor(), "");
  EXPECT_FALSE(c.burralis_aceptado());
  EXPECT_EQ(c.serie_manifest(), 0);
  EXPECT_EQ(c.hilos_verificacion(), 64);
  EXPECT_EQ(c.segundos_servidor_ocupado(), 1800);
  EXPECT_EQ(c.limite_descarga_kib(), 512);
  EXPECT_EQ(c.url_manifest(), "");
  EXPECT_EQ(c.acceso_exe(), "");

  c.pon_carpeta(t / "Juegos ñ");
  c.pon_burralis_aceptado(true);
  c.pon_serie_manifest(std::int64_t{1} << 40);
  // Opened while c is still alive, so each setter must have written the file by the time it
  // returned.
  Configuracion otra(ruta);
  EXPECT_EQ(otra.carpeta(), t / "Juegos ñ");
  EXPECT_TRUE(otra.burralis_aceptado());
  EXPECT_EQ(otra.serie_manifest(), std::int64_t{1} << 40) << "read back from the file, a count is unsigned";
  const Json mapa = otra.mapa();
  std::vector<std::string> claves;
  for (auto& [k, v] : mapa.items()) claves.push_back(k);
  EXPECT_EQ(claves.front(), "zeta");
  EXPECT_EQ(mapa["zeta"], Json::array({1}));
  EXPECT_EQ(mapa["server_host"], 7) << "a value it could not read is left as it was";

  // The first number is 2^64-1, which fits an unsigned 64-bit integer but would turn into -1 if
  // cast to a signed one. The second is far beyond any integer type, so it has to be bounded
  // before conversion. The serie drops to 0, whereas the limit stops at the largest value.
  prueba::escribe(ruta, "{\"serie_manifest\": 18446744073709551615, \"limite_descarga_kib\": 1e300}");
  Configuracion enorme(ruta);
  EXPECT_EQ(enorme.serie_manifest(), 0) << "past 2^63-1 is no serie";
  EXPECT_EQ(enorme.limite_descarga_kib(), INT64_MAX);
}

// Changes from several threads at once: the file ends with every one of them,
// whatever order the saves ran in.
TEST(Configuracion, CambiosDeVariosHilosLleganTodosAlFichero) {
  CarpetaTemporal t;
  const fs::path ruta = t / "launcher_config.json";
  std::vector<std::string> fallos;
  std::mutex m;
  // The callback may run on any of the threads below, hence a lock of its own around the vector.
  Configuracion c(ruta, [&](const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    fallos.push_back(l);
  });
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h) {
    // Each thread owns one key, so its last value, number 24, is known whatever the interleaving.
    // A save made from an old copy of the map would bring back an earlier value of another
    // thread's key. The h is captured by value because the loop goes on changing it.
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 25; ++i) {
        if (h == 0) c.pon_acceso_exe("exe " + std::to_string(i));
        if (h == 1) c.pon_servidor("host " + std::to_string(i));
        if (h == 2) c.pon_serie_manifest(i);
        if (h == 3) c.pon_carpeta(t / ("c" + std::to_string(i)));
      }
    });
  }
  for (auto& h : hilos) h.join();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(fallos.empty()) << fallos.front();
  Configuracion leida(ruta);
  EXPECT_EQ(leida.acceso_exe(), "exe 24");
  EXPECT_EQ(leida.servidor(), "host 24");
  EXPECT_EQ(leida.serie_manifest(), 24);
  EXPECT_EQ(leida.carpeta(), t / "c24");
}

TEST(Log, LineasConMarcaDeTiempoYCrlfSinMezclarseEntreHilos) {
  CarpetaTemporal t;
  fs::path ruta = t / "launcher.log";
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h) {
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 200; ++i) escribe_log(ruta, "hilo " + std::to_string(h) + " linea " + std::to_string(i));
    });
  }
  for (auto& h : hilos) h.join();
  escribe_log(ruta, "dos\nlineas");
  std::string texto = prueba::lee(ruta);
  std::regex linea(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} hilo \d linea \d+\r\n)");
  std::size_t inicio = 0, n = 0;
  // Stopping at 800 (4 threads by 200 lines) leaves inicio at the start of the last line, the one
  // written after the join. The 20 characters skipped there are the 19 of the time stamp and its
  // space.
  for (std::size_t k; n < 800 && (k = texto.find("\r\n", inicio)) != std::string::npos; inicio = k + 2, ++n) {
    ASSERT_TRUE(std::regex_match(texto.substr(inicio, k + 2 - inicio), linea)) << texto.substr(inicio, k - inicio);
  }
  EXPECT_EQ(n, 800u);
  // Text from outside (a manifest's version, say) can never start a line of its own.
  EXPECT_EQ(texto.substr(inicio + 20), "dos\\u000alineas\r\n");
}

TEST(Log, UnaLineaEscapaLoQueLaPartiria) {
  // The second text needs its length, 9, because it holds a zero byte that would otherwise end it.
  // Tabs and accented letters pass untouched; the Unicode line breaks U+0085, U+2028 and U+2029
  // are escaped like the control characters.
  const std::pair<std::string, std::string> casos[] = {
      {"12.1\r\n2026-01-01 00:00:00 falso", "12.1\\u000d\\u000a2026-01-01 00:00:00 falso"},
      {std::string("a\0b\x1b[31m\x7f", 9), "a\\u0000b\\u001b[31m\\u007f"},
      {"tab\tqueda y \xC3\xB1 tambi\xC3\xA9n", "tab\tqueda y \xC3\xB1 tambi\xC3\xA9n"},
      {"fin\xC2\x85sep\xE2\x80\xA8par\xE2\x80\xA9", "fin\\u0085sep\\u2028par\\u2029"},
  };
  for (const auto& [t, linea] : casos) EXPECT_EQ(una_linea(t), linea) << t;
}

TEST(Log, FalloSilencioso) {
  CarpetaTemporal t;
  // A log that cannot be opened neither throws nor creates the folders it lacks.
  escribe_log(t / "no" / "existe" / "launcher.log", "nada");
  EXPECT_FALSE(fs::exists(t / "no"));
}

}  // namespace
}  // namespace tvh
