// Starting the game without a controller: Config.wtf, the connector's command
// line and environment, and the watch.
#include <gtest/gtest.h>

#include "game/config_wtf.h"
#include "game/juego.h"
#include "platform/ficheros.h"
#include "tests/soporte/falsos.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

TEST(ConfigWtf, Tabla) {
  struct Caso {
    const char* nombre;
    std::optional<std::string> antes;  // none: no file
    Json extra;
    std::string despues;
  };
  // Kept apart from D because a portal that has to be added goes after everything else, while one
  // already in the file is rewritten where it stands.
  const std::string P = "SET portal \"logon.x\"\r\n";
  // The order matters: settings the file lacks are added in this order, followed by new keys from
  // `extra`.
  const std::string D = "SET textLocale \"esES\"\r\nSET audioLocale \"esES\"\r\nSET GamePadEnable \"0\"\r\n";
  // Keys match by exact case, so "set portal" and "SET Portal" stay and a new portal is added.
  // Each repeat of a key is rewritten, not just the first. Line ends, a lone \r included, become
  // \r\n, and an invalid byte becomes U+FFFD. A line behind a byte order mark is not taken for a
  // setting, so textLocale is added again. An extra GamePadEnable takes the default's place in the
  // order, and the number 1 is written as "1".
  const Caso casos[] = {
      {"nuevo", std::nullopt, Json::object(), D + P},
      {"portal en medio", "SET gxMaximize \"1\"\nSET portal \"otro\"\r\nSET audioLocale \"enUS\"\n", Json::object(),
       "SET gxMaximize \"1\"\r\n" + P + "SET audioLocale \"esES\"\r\nSET textLocale \"esES\"\r\nSET GamePadEnable \"0\"\r\n"},
      {"espacios y sin comillas", "   SET   textLocale    enUS", Json::object(),
       "SET textLocale \"esES\"\r\nSET audioLocale \"esES\"\r\nSET GamePadEnable \"0\"\r\n" + P},
      {"mayusculas distintas", "set portal \"a\"\nSET Portal \"b\"\n", Json::object(),
       "set portal \"a\"\r\nSET Portal \"b\"\r\n" + D + P},
      {"sin valor", "SET portal", Json::object(), P + D},
      {"repetida", "SET portal \"a\"\n\n-- comentario\nSET portal \"b\"", Json::object(),
       P + "\r\n-- comentario\r\n" + P + D},
      {"extra del manifest", std::nullopt, Json{{"GamePadEnable", "1"}, {"gxWindow", 1}},
       "SET textLocale \"esES\"\r\nSET audioLocale \"esES\"\r\nSET GamePadEnable \"1\"\r\nSET gxWindow \"1\"\r\n" + P},
      {"marca de orden de bytes", "\xEF\xBB\xBFSET textLocale \"enUS\"\r\n", Json::object(),
       "\xEF\xBB\xBFSET textLocale \"enUS\"\r\n" + D + P},
      {"byte invalido", "SET a \"\xFF\"\rSET b \"1\"", Json::object(),
       "SET a \"\xEF\xBF\xBD\"\r\nSET b \"1\"\r\n" + D + P},
  };
  for (const Caso& c : casos) {
    CarpetaTemporal t;
    if (c.antes) escribe(t / "WTF" / "Config.wtf", *c.antes);
    escribe_config_wtf(t.ruta(), "logon.x", c.extra);
    EXPECT_EQ(lee(t / "WTF" / "Config.wtf"), c.despues) << c.nombre;
    EXPECT_FALSE(fs::exists(t / "WTF" / "Config.tmp")) << c.nombre;
  }
}

// A forced setting must read back as the same one line: a key of several words
// would be appended again at every start, and a line break in a value would write
// settings of its own (here, another portal).
TEST(ConfigWtf, ClaveOValorQueNoCabeEnUnaLineaFallaSinTocarElFichero) {
  struct Caso {
    const char* nombre;
    std::string portal;
    Json extra;
  };
  // An invalid byte is replaced when it comes from the file, but refused in the portal. E2 80 A8
  // is U+2028 and C2 85 is U+0085, line breaks to a Unicode reader; the array shows that values
  // other than text are checked too. The literal is split after \xA8 because a hex escape would
  // otherwise take in the 2.
  const Caso casos[] = {
      {"portal con un byte invalido", "127.0.\xB0.1", Json::object()},
      {"valor con salto de linea", "logon.x", Json{{"gxWindow", "1\nSET portal \"otro\""}}},
      {"valor con separador de linea", "logon.x", Json{{"gxWindow", "1\xE2\x80\xA8" "2"}}},
      {"valor no texto con separador", "logon.x", Json{{"gxWindow", Json::array({"\xC2\x85"})}}},
      {"portal con retorno", "logon.x\r", Json::object()},
      {"clave de dos palabras", "logon.x", Json{{"gx Window", "1"}}},
      {"clave con tabulador", "logon.x", Json{{"gx\tWindow", "1"}}},
      {"clave vacia", "logon.x", Json{{"", "1"}}},
      {"clave con salto", "logon.x", Json{{"gx\nWindow", "1"}}},
  };
  // Holds an old portal and a comment, so a rewrite of either before the refusal would show.
  const std::string antes = "SET portal \"viejo\"\r\n-- mio\r\n";
  for (const Caso& c : casos) {
    CarpetaTemporal t;
    escribe(t / "WTF" / "Config.wtf", antes);
    EXPECT_THROW(escribe_config_wtf(t.ruta(), c.portal, c.extra), Error) << c.nombre;
    EXPECT_EQ(lee(t / "WTF" / "Config.wtf"), antes) << c.nombre;
  }
}

TEST(ConfigWtf, ComillasYEspaciosEnElValorSeEscribenTalCualYNoCambianAlRepetir) {
  CarpetaTemporal t;
  escribe(t / "WTF" / "Config.wtf", "SET gxWindow \"0\"\n");
  // Inner quotes are not escaped: the line reads SET gxWindow "  a "b" ". The second key is a
  // non-ASCII letter, which must be recognised on the next run as well.
  const Json extra{{"gxWindow", "  a \"b\" "}, {"\xC3\xB1", "\xC3\xB1"}};
  escribe_config_wtf(t.ruta(), "logon.x", extra);
  const std::string primera = lee(t / "WTF" / "Config.wtf");
  EXPECT_EQ(primera,
            "SET gxWindow \"  a \"b\" \"\r\nSET textLocale \"esES\"\r\nSET audioLocale \"esES\"\r\n"
            "SET GamePadEnable \"0\"\r\nSET \xC3\xB1 \"\xC3\xB1\"\r\nSET portal \"logon.x\"\r\n");
  // The second run must find all six keys it wrote and replace them with the same bytes. A key it
  // failed to recognise would be added once more.
  escribe_config_wtf(t.ruta(), "logon.x", extra);
  EXPECT_EQ(lee(t / "WTF" / "Config.wtf"), primera);
}

TEST(ConfigWtf, CarpetaImposibleFalla) {
  CarpetaTemporal t;
  // On POSIX a link or a pipe in this place gives way to a folder; a regular file does not, and
  // its content must survive the failure.
  escribe(t / "WTF", "soy un fichero");
  EXPECT_THROW(escribe_config_wtf(t.ruta(), "x", Json::object()), Error);
  EXPECT_EQ(lee(t / "WTF"), "soy un fichero");
}

TEST(Conector, LineaDeOrdenEntornoYDireccion) {
  // With /s, cmd removes the first and last quote after /c and leaves the rest alone, so the outer
  // pair protects the quotes around the two paths. The 2>&1 comes after the redirection so that
  // errors reach the log too.
  EXPECT_EQ(linea_conector("C:\\Windows\\system32\\cmd.exe", "D:\\Juegos\\TORVENHOLD\\_retail_\\Burralis Game Launcher.exe",
                           "logon.torvenhold.example", "C:\\Users\\Ana\\TORVENHOLD\\conector.log"),
            "\"C:\\Windows\\system32\\cmd.exe\" /d /s /c \"\"D:\\Juegos\\TORVENHOLD\\_retail_\\Burralis Game "
            "Launcher.exe\" --portal logon.torvenhold.example > \"C:\\Users\\Ana\\TORVENHOLD\\conector.log\" 2>&1\"");
  // Variables that start with the given prefix go whatever their case, as _mei_interno shows. Path
  // keeps its own spelling but loses the empty entry and the launcher-1234 folder.
  std::map<std::string, std::string> propio{{"Path", "C:\\A;;C:\\Temp\\TORVENHOLD\\launcher-1234\\;C:\\B"},
                                            {"_mei_interno", "1"},
                                            {"_MEIPASS2", "x"},
                                            {"USERNAME", "ana"}};
  auto filtrado = entorno_conector(propio, "_MEI");
  EXPECT_EQ(filtrado, (std::map<std::string, std::string>{{"Path", "C:\\A;C:\\B"}, {"USERNAME", "ana"}}));
  EXPECT_EQ(entorno_conector({}, "").at("PATH"), "") << "set even when empty";
  EXPECT_EQ(comspec_de({}), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(comspec_de({{"COMSPEC", "X:\\cmd.exe"}}), "X:\\cmd.exe");
  // Only a full path: a bare name would be looked for beside the launcher first.
  EXPECT_EQ(comspec_de({{"ComSpec", "cmd.exe"}, {"SystemRoot", "D:\\Windows"}}), "D:\\Windows\\System32\\cmd.exe");
  // A folder in front does not make a path full: this one is relative, and without SystemRoot the
  // fixed default is used. A network path, as in the next line, does count as full.
  EXPECT_EQ(comspec_de({{"ComSpec", "sub\\cmd.exe"}}), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(comspec_de({{"ComSpec", "\\\\srv\\c\\cmd.exe"}}), "\\\\srv\\c\\cmd.exe");
  // The portal goes into the cmd line without quotes, where characters such as & or > would act as
  // syntax and %PATH% would be expanded.
  for (const char* malo : {"a&calc", "a|b", "a<b", "a>b", "a^b", "%PATH%", "a!b", "a\"b", "(a)", "a\nb", ""}) {
    EXPECT_TRUE(portal_inseguro(malo).has_value()) << malo;
  }
  for (const char* bueno : {"logon.torvenhold.example", "10.0.0.1:3724", "host con espacio"}) {
    EXPECT_FALSE(portal_inseguro(bueno).has_value()) << bueno;
  }
}

TEST(Conector, UltimaLinea) {
  CarpetaTemporal t;
  // The result is the last line that is not blank, trimmed, with ": " in front so it can be joined
  // to a message. The cap is 120 characters, not bytes: a two-byte letter and 119 a's make 121
  // bytes and still fit.
  const std::pair<std::string, std::string> casos[] = {
      {"primera\n  error grave  \n\n   \n", ": error grave"},
      {"", ""},
      {"\n \n", ""},
      {std::string(300, 'x'), ": " + std::string(120, 'x')},
      {"\xC3\xB1" + std::string(130, 'a'), ": \xC3\xB1" + std::string(119, 'a')},
  };
  for (const auto& [texto, esperado] : casos) {
    escribe(t / "conector.log", texto);
    EXPECT_EQ(ultima_linea(t / "conector.log"), esperado);
  }
  EXPECT_EQ(ultima_linea(t / "no-existe.log"), "");
}

TEST(Conector, Vigilancia) {
  struct Caso {
    const char* nombre;
    int codigo;         // the connector's status once it ends, -1 running
    double wow_en;      // seconds until the game shows, <0 never
    const char* tipo;
    std::string texto;
    // What was started (and what it started) is ended: the game never came.
    bool terminado;
  };
  // A non-zero status fails the watch, while status 0 still leaves time for the game, which in the
  // fourth case shows at 6 s. `terminado` is true even where the connector has already ended,
  // since what it started may still be running.
  const Caso casos[] = {
      {"juego arriba", -1, 3, "wow_ok", "", false},
      {"conector falla", 1, -1, "wow_fallo", "el conector se cerro (codigo 1) sin abrir el juego: ultima", true},
      {"conector sale bien sin juego", 0, -1, "wow_fallo", "el conector se cerro (codigo 0) sin abrir el juego: ultima",
       true},
      {"conector sale bien y el juego llega", 0, 6, "wow_ok", "", false},
      {"nada en 90 s", -1, -1, "wow_fallo", "el juego no ha arrancado en 90 s", true},
  };
  for (const Caso& c : casos) {
    CarpetaTemporal t;
    escribe(t / "conector.log", "ultima\n\n");
    ProcesoFalso p;
    p.codigo = c.codigo;
    RelojFalso reloj;
    ColaEventos cola;
    // Times are measured from here, so the fake clock may start at any value.
    const double inicio = reloj.ahora();
    // The sign test comes first: with wow_en at -1, an elapsed time of 0 would already count as
    // the game being up.
    vigila(p, t / "conector.log", cola, reloj, [&] { return c.wow_en >= 0 && reloj.ahora() - inicio >= c.wow_en; });
    auto recibidos = cola.toma_todos();
    // Has to be an ASSERT, as recibidos[0] is read next. One watch gives exactly one event.
    ASSERT_EQ(recibidos.size(), 1u) << c.nombre;
    EXPECT_STREQ(nombre(recibidos[0]), c.tipo) << c.nombre;
    if (const auto* f = std::get_if<ev::WowFallo>(&recibidos[0])) {
      EXPECT_EQ(f->texto, c.texto) << c.nombre;
    }
    EXPECT_EQ(p.matado.load(), c.terminado) << c.nombre;
    // Selects only the case of status 0 with no game. The upper bound keeps it well apart from the
    // 90 s limit of a connector still running.
    if (c.codigo == 0 && c.wow_en < 0) {
      EXPECT_GT(reloj.ahora() - inicio, 10) << "a connector that ended well gets 10 s";
      EXPECT_LT(reloj.ahora() - inicio, 13);
    }
  }
}

TEST(Conector, ConElJuegoAbiertoNoSeTocanSusFicheros) {
  EXPECT_FALSE(juego_abierto([] { return false; }));
  // The probe is passed in, so no real process is needed. The player's text is compared whole, the
  // reason only for the program it names.
  std::optional<Parada> p = juego_abierto([] { return true; });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->a_la_vista, "Cierra el juego antes de reparar o actualizar");
  EXPECT_NE(p->motivo.find("Wow.exe"), std::string::npos);
}

}  // namespace
}  // namespace tvh::prueba
