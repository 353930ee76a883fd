// Starting the game: Config.wtf, the connector's consent, the command line, the
// watch and the play command.
#include <gtest/gtest.h>

#include "game/config_wtf.h"
#include "game/consentimiento.h"
#include "game/juego.h"
#include "platform/ficheros.h"
#include "tests/ui/lanzador_fixture.h"

namespace tvh::prueba {
namespace {

TEST(ConfigWtf, Tabla) {
  struct Caso {
    const char* nombre;
    std::optional<std::string> antes;  // none: no file
    Json extra;
    std::string despues;
  };
  const std::string P = "SET portal \"logon.x\"\r\n";
  const std::string D = "SET textLocale \"esES\"\r\nSET audioLocale \"esES\"\r\nSET GamePadEnable \"0\"\r\n";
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
  const Json extra{{"gxWindow", "  a \"b\" "}, {"\xC3\xB1", "\xC3\xB1"}};
  escribe_config_wtf(t.ruta(), "logon.x", extra);
  const std::string primera = lee(t / "WTF" / "Config.wtf");
  EXPECT_EQ(primera,
            "SET gxWindow \"  a \"b\" \"\r\nSET textLocale \"esES\"\r\nSET audioLocale \"esES\"\r\n"
            "SET GamePadEnable \"0\"\r\nSET \xC3\xB1 \"\xC3\xB1\"\r\nSET portal \"logon.x\"\r\n");
  escribe_config_wtf(t.ruta(), "logon.x", extra);
  EXPECT_EQ(lee(t / "WTF" / "Config.wtf"), primera);
}

TEST(ConfigWtf, CarpetaImposibleFalla) {
  CarpetaTemporal t;
  escribe(t / "WTF", "soy un fichero");
  EXPECT_THROW(escribe_config_wtf(t.ruta(), "x", Json::object()), Error);
  EXPECT_EQ(lee(t / "WTF"), "soy un fichero");
}

TEST(Conector, LineaDeOrdenEntornoYDireccion) {
  EXPECT_EQ(linea_conector("C:\\Windows\\system32\\cmd.exe", "D:\\Juegos\\TORVENHOLD\\_retail_\\Burralis Game Launcher.exe",
                           "logon.torvenhold.example", "C:\\Users\\Ana\\TORVENHOLD\\conector.log"),
            "\"C:\\Windows\\system32\\cmd.exe\" /d /s /c \"\"D:\\Juegos\\TORVENHOLD\\_retail_\\Burralis Game "
            "Launcher.exe\" --portal logon.torvenhold.example > \"C:\\Users\\Ana\\TORVENHOLD\\conector.log\" 2>&1\"");
  std::map<std::string, std::string> propio{{"Path", "C:\\A;;C:\\Temp\\TORVENHOLD\\launcher-1234\\;C:\\B"},
                                            {"_mei_interno", "1"},
                                            {"_MEIPASS2", "x"},
                                            {"USERNAME", "ana"}};
  auto filtrado = entorno_conector(propio, "_MEI");
  EXPECT_EQ(filtrado, (std::map<std::string, std::string>{{"Path", "C:\\A;C:\\B"}, {"USERNAME", "ana"}}));
  EXPECT_EQ(entorno_conector({}, "").at("PATH"), "") << "set even when empty";
  EXPECT_EQ(comspec_de({}), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(comspec_de({{"COMSPEC", "X:\\cmd.exe"}}), "X:\\cmd.exe");
  for (const char* malo : {"a&calc", "a|b", "a<b", "a>b", "a^b", "%PATH%", "a!b", "a\"b", "(a)", "a\nb", ""}) {
    EXPECT_TRUE(portal_inseguro(malo).has_value()) << malo;
  }
  for (const char* bueno : {"logon.torvenhold.example", "10.0.0.1:3724", "host con espacio"}) {
    EXPECT_FALSE(portal_inseguro(bueno).has_value()) << bueno;
  }
}

TEST(Conector, UltimaLinea) {
  CarpetaTemporal t;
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
  };
  const Caso casos[] = {
      {"juego arriba", -1, 3, "wow_ok", ""},
      {"conector falla", 1, -1, "wow_fallo", "el conector se cerro (codigo 1) sin abrir el juego: ultima"},
      {"conector sale bien sin juego", 0, -1, "wow_fallo", "el conector se cerro (codigo 0) sin abrir el juego: ultima"},
      {"conector sale bien y el juego llega", 0, 6, "wow_ok", ""},
      {"nada en 90 s", -1, -1, "wow_fallo", "el juego no ha arrancado en 90 s"},
  };
  for (const Caso& c : casos) {
    CarpetaTemporal t;
    escribe(t / "conector.log", "ultima\n\n");
    ProcesoFalso p;
    p.codigo = c.codigo;
    RelojFalso reloj;
    ColaEventos cola;
    const double inicio = reloj.ahora();
    vigila(p, t / "conector.log", cola, reloj, [&] { return c.wow_en >= 0 && reloj.ahora() - inicio >= c.wow_en; });
    auto ev = cola.toma_todos();
    ASSERT_EQ(ev.size(), 1u) << c.nombre;
    EXPECT_EQ(ev[0].tipo, c.tipo) << c.nombre;
    if (ev[0].tipo == "wow_fallo") {
      EXPECT_EQ(ev[0].texto(0), c.texto) << c.nombre;
    }
    if (c.codigo == 0 && c.wow_en < 0) {
      EXPECT_GT(reloj.ahora() - inicio, 10) << "a connector that ended well gets 10 s";
      EXPECT_LT(reloj.ahora() - inicio, 13);
    }
  }
}

using Consentimiento = LanzadorPrueba;

TEST_F(Consentimiento, Tabla) {
  arranca();
  RegistroFalso& reg = ent.registro_;
  const std::string k = "Software\\Burralis\\Launcher";
  // First start, declined: nothing written, asked again next time.
  v.respuestas_pregunta.push_back(false);
  EXPECT_FALSE(l->acepta_burralis());
  EXPECT_EQ(reg.escrituras, 0);
  EXPECT_EQ(l->cfg_texto("burralis_acepto"), "");
  ASSERT_EQ(v.dialogos().size(), 1u);
  EXPECT_EQ(v.dialogos()[0].texto, aviso_burralis());
  // Accepted: setting saved, three flags written.
  v.respuestas_pregunta.push_back(true);
  EXPECT_TRUE(l->acepta_burralis());
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["burralis_acepto"], true);
  for (const char* f : {"LicenseAgreement", "LauncherConnectionAgreement", "GameCdnAgreement"}) {
    EXPECT_EQ(reg.lee(k, f), "1") << f;
  }
  // All in place: nothing asked or written.
  int escrituras = reg.escrituras;
  EXPECT_TRUE(l->acepta_burralis());
  EXPECT_EQ(reg.escrituras, escrituras);
  // A flag missing or "0": rewritten without asking; the settings are not saved again.
  auto antes = fs::last_write_time(config / "launcher_config.json");
  reg.datos[k].erase("GameCdnAgreement");
  reg.datos[k]["LicenseAgreement"] = "0";
  EXPECT_TRUE(l->acepta_burralis());
  EXPECT_TRUE(burralis_aceptado_registro(reg));
  EXPECT_EQ(fs::last_write_time(config / "launcher_config.json"), antes);
  EXPECT_EQ(v.dialogos().size(), 2u);
  // Registry refused: one log line, the game may still start.
  reg.datos.clear();
  reg.rechaza = true;
  EXPECT_TRUE(l->acepta_burralis());
  EXPECT_NE(log_txt().find("registro Burralis: acceso denegado al registro"), std::string::npos);
}

class Jugar : public LanzadorPrueba {
 public:
  void instala_cliente() {
    cliente_basico();
    arranca({"--dir", juego.ruta().string()});
    ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0; })) << estado_txt();
    clic(l->vista().b_jugar);
    ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
    v.respuestas_pregunta.push_back(true);
  }
};

TEST_F(Jugar, FaltaElConector) {
  escribe(juego / "_retail_" / "Wow.exe", "MZ");
  arranca({"--dir", juego.ruta().string()});
  l->jugar();
  EXPECT_EQ(estado_txt(), "Falta el juego: pulsa REPARAR");
  EXPECT_EQ(color(l->vista().t_estado), "#d0604a");
  EXPECT_TRUE(ent.ordenes.empty());
  EXPECT_TRUE(v.dialogos().empty());
}

TEST_F(Jugar, ArrancaPorElConectorYMinimiza) {
  manifest["config_wtf"] = Json{{"gxWindow", "1"}};
  instala_cliente();
  clic(l->vista().b_jugar);
  ASSERT_EQ(ent.ordenes.size(), 1u);
  const OrdenConsola& o = ent.ordenes[0];
  fs::path retail = juego / "_retail_";
  EXPECT_EQ(o.carpeta, retail);
  EXPECT_EQ(o.linea, "\"C:\\Windows\\system32\\cmd.exe\" /d /s /c \"\"" + (retail / "Burralis Game Launcher.exe").string() +
                         "\" --portal logon.torvenhold.example > \"" + (config / "conector.log").string() + "\" 2>&1\"");
  EXPECT_EQ(o.argumentos, (std::vector<std::string>{"--portal", "logon.torvenhold.example"}));
  EXPECT_EQ(lee(retail / "WTF" / "Config.wtf"),
            "SET textLocale \"esES\"\r\nSET audioLocale \"esES\"\r\nSET GamePadEnable \"0\"\r\nSET gxWindow "
            "\"1\"\r\nSET portal \"logon.torvenhold.example\"\r\n");
  EXPECT_EQ(estado_txt(), "Abriendo World of Warcraft...");
  EXPECT_TRUE(l->ocupado());
  EXPECT_FALSE(l->vista().b_jugar->activo());
  EXPECT_FALSE(v.item(l->vista().b_pausa->fondo()).visible);
  ent.wow = true;
  ASSERT_TRUE(hasta([&] { return estado_txt() == "\xC2\xA1" "A jugar!"; })) << estado_txt();
  EXPECT_FALSE(l->ocupado());
  v.avanza(2600);
  EXPECT_TRUE(v.raiz().minimizada);
  EXPECT_FALSE(ent.codigo.has_value());
  EXPECT_NE(log_txt().find("jugar: portal=logon.torvenhold.example"), std::string::npos);
  EXPECT_NE(log_txt().find("Wow.exe en marcha"), std::string::npos);
}

TEST_F(Jugar, PortalPeligrosoNoArrancaNada) {
  instala_cliente();
  l->pon_cfg("server_host", "x & del C:\\*");
  clic(l->vista().b_jugar);
  EXPECT_TRUE(ent.ordenes.empty());
  EXPECT_EQ(estado_txt().rfind("No se pudo abrir el juego: ", 0), 0u) << estado_txt();
  EXPECT_EQ(color(l->vista().t_estado), "#d0604a");
  EXPECT_FALSE(fs::exists(juego / "_retail_" / "WTF" / "Config.wtf"));
  EXPECT_NE(log_txt().find("jugar: portal rechazado: x & del C:\\*"), std::string::npos);
}

TEST_F(Jugar, FallosAntesDeArrancar) {
  instala_cliente();
  ent.consola_falla = true;
  clic(l->vista().b_jugar);
  EXPECT_EQ(estado_txt(), "No se pudo abrir el juego: el sistema no encuentra el archivo");
  EXPECT_FALSE(l->ocupado());
  ent.consola_falla = false;
  fs::remove(juego / "_retail_" / "WTF" / "Config.wtf");
  fs::create_directories(juego / "_retail_" / "WTF" / "Config.wtf" / "x");
  clic(l->vista().b_jugar);
  EXPECT_EQ(estado_txt().rfind("No se pudo escribir Config.wtf: ", 0), 0u) << estado_txt();
  EXPECT_EQ(ent.ordenes.size(), 1u);
}

// An unattended run that cannot start the game must end, and say why in the log:
// it has nobody to show the status to, nor to answer a question.
TEST_F(Jugar, DesatendidoCadaParadaAntesDelConectorTerminaConCuatro) {
  instala_cliente();
  const fs::path retail = juego / "_retail_";
  struct Caso {
    const char* nombre;
    std::function<void()> prepara, deshace;
    std::string en_el_log;
  };
  const Caso casos[] = {
      {"condiciones sin aceptar", [&] { l->pon_cfg("burralis_acepto", false); },
       [&] { l->pon_cfg("burralis_acepto", true); }, "jugar: las condiciones de Burralis no est"},
      {"portal peligroso", [&] { l->pon_cfg("server_host", "x & calc"); },
       [&] { l->pon_cfg("server_host", ""); }, "jugar: portal rechazado: x & calc"},
      {"Config.wtf imposible",
       [&] {
         fs::remove(retail / "WTF" / "Config.wtf");
         fs::create_directories(retail / "WTF" / "Config.wtf" / "x");
       },
       [&] { fs::remove_all(retail / "WTF" / "Config.wtf"); }, "jugar: No se pudo escribir Config.wtf: "},
      {"conector que no arranca", [&] { ent.consola_falla = true; }, [&] { ent.consola_falla = false; },
       "jugar: No se pudo abrir el juego: el sistema no encuentra el archivo"},
      {"falta el juego",
       [&] {
         // Gone from the manifest and from the disk: the check has nothing to fetch.
         Json& fic = manifest["files"];
         fic.erase(fic.begin());
         fs::remove(retail / "Wow.exe");
       },
       [] {}, "jugar: falta "},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.prepara();
    ent.codigo.reset();
    const std::size_t preguntas = v.dialogos().size();
    arranca({"--auto", "--jugar", "--sin-autoupdate", "--dir", juego.ruta().string()});
    ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt() << "\n" << log_txt();
    EXPECT_EQ(*ent.codigo, 4);
    EXPECT_NE(log_txt().find(c.en_el_log), std::string::npos) << log_txt();
    EXPECT_NE(log_txt().find("--auto: fin con codigo 4"), std::string::npos);
    EXPECT_EQ(v.dialogos().size(), preguntas) << "nothing asked";
    c.deshace();
  }
}

TEST_F(Jugar, ConectorRealQueFallaYQueAbreElJuego) {
  instala_cliente();
  ent.consola_real = true;
  // The watch's 90 fake seconds last about 6 real ones: time enough for a real
  // process to come up on a loaded machine.
  ent.reloj_.ritmo(std::chrono::milliseconds(100));
  fs::path retail = juego / "_retail_";
  fs::copy_file(TVH_CONECTOR_PRUEBA, retail / "Burralis Game Launcher.exe", fs::copy_options::overwrite_existing);
  escribe(retail / "conector_prueba.txt", "lineas arrancando\nlineas no hay parche: 7 \ncodigo 1\n");
  ent.entorno = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "No se ha podido abrir el juego"; })) << estado_txt();
  EXPECT_EQ(texto(l->vista().t_detalle), "el conector se cerro (codigo 1) sin abrir el juego: no hay parche: 7");
  Json informe = Json::parse(lee(retail / "conector_informe.json"));
  EXPECT_EQ(informe["args"], Json::array({"--portal", "logon.torvenhold.example"}));
  EXPECT_EQ(fs::path(informe["cwd"].get<std::string>()), fs::canonical(retail));
  EXPECT_EQ(informe["env"]["HOME"], "/tmp");

  fs::copy_file(TVH_CONECTOR_PRUEBA, retail / "Wow.exe", fs::copy_options::overwrite_existing);
  escribe(retail / "conector_prueba.txt", "wow 1500\nespera 500\n");
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "\xC2\xA1" "A jugar!"; })) << estado_txt() << texto(l->vista().t_detalle);
}

}  // namespace
}  // namespace tvh::prueba
