// The play command and the connector's terms, through the controller on the
// recording window.
#include <gtest/gtest.h>

#include "game/config_wtf.h"
#include "game/consentimiento.h"
#include "game/juego.h"
#include "platform/consola.h"
#include "platform/ficheros.h"
#include "tests/ui/lanzador_fixture.h"

namespace tvh::prueba {
namespace {

using Consentimiento = LanzadorPrueba;

TEST_F(Consentimiento, Tabla) {
  arranca();
  RegistroFalso& reg = ent.registro_;
  const std::string k = "Software\\Burralis\\Launcher";
  // First start, declined: nothing written, asked again next time.
  v.respuestas_pregunta.push_back(false);
  EXPECT_FALSE(l->sesion().acepta_burralis());
  EXPECT_EQ(reg.escrituras, 0);
  EXPECT_FALSE(l->sesion().ajustes().mapa().contains("burralis_acepto"));
  ASSERT_EQ(v.dialogos().size(), 1u);
  EXPECT_EQ(v.dialogos()[0].texto, aviso_burralis());
  // Accepted: setting saved, three flags written.
  v.respuestas_pregunta.push_back(true);
  EXPECT_TRUE(l->sesion().acepta_burralis());
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["burralis_acepto"], true);
  for (const char* f : {"LicenseAgreement", "LauncherConnectionAgreement", "GameCdnAgreement"}) {
    EXPECT_EQ(reg.lee(k, f), "1") << f;
  }
  // All in place: nothing asked or written.
  int escrituras = reg.escrituras;
  EXPECT_TRUE(l->sesion().acepta_burralis());
  EXPECT_EQ(reg.escrituras, escrituras);
  // A flag missing or "0": rewritten without asking; the settings are not saved again.
  auto antes = fs::last_write_time(config / "launcher_config.json");
  reg.datos[k].erase("GameCdnAgreement");
  reg.datos[k]["LicenseAgreement"] = "0";
  EXPECT_TRUE(l->sesion().acepta_burralis());
  EXPECT_TRUE(burralis_aceptado_registro(reg));
  EXPECT_EQ(fs::last_write_time(config / "launcher_config.json"), antes);
  EXPECT_EQ(v.dialogos().size(), 2u);
  // Registry refused: one log line, the game may still start.
  reg.datos.clear();
  reg.rechaza = true;
  EXPECT_TRUE(l->sesion().acepta_burralis());
  EXPECT_NE(log_txt().find("registro Burralis: acceso denegado al registro"), std::string::npos);
}

class Jugar : public LanzadorPrueba {
 public:
  // Installs through the window as a player would: the first wait ends when the check finds the
  // four files of cliente_basico missing, and the click then downloads them. A failed ASSERT here
  // only leaves this helper, and the calling test goes on.
  void instala_cliente() {
    cliente_basico();
    arranca({"--dir", juego.ruta().string()});
    ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0; })) << estado_txt();
    clic(l->vista().b_jugar);
    ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
    // Queued for the terms question that the first press of JUGAR opens. If that question never
    // comes, arranca hands the answer on to the next window.
    v.respuestas_pregunta.push_back(true);
  }
};

TEST_F(Jugar, FaltaElConector) {
  escribe(juego / "_retail_" / "Wow.exe", "MZ");
  arranca({"--dir", juego.ruta().string()});
  l->sesion().jugar();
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
  EXPECT_TRUE(l->sesion().ocupado());
  EXPECT_FALSE(l->vista().b_jugar->activo());
  EXPECT_FALSE(v.item(l->vista().b_pausa->fondo()).visible);
  ent.wow = true;
  ASSERT_TRUE(hasta([&] { return estado_txt() == "\xC2\xA1" "A jugar!"; })) << estado_txt();
  v.avanza(2600);
  EXPECT_TRUE(v.raiz().minimizada);
  EXPECT_FALSE(l->sesion().ocupado()) << "free again once the window stepped aside";
  EXPECT_TRUE(l->vista().b_jugar->activo());
  EXPECT_FALSE(ent.codigo.has_value());
  EXPECT_NE(log_txt().find("jugar: portal=logon.torvenhold.example"), std::string::npos);
  EXPECT_NE(log_txt().find("Wow.exe en marcha"), std::string::npos);
}

// "¡A jugar!" shows for a moment before the window steps aside: quick clicks, a
// held Enter's repeats and the commands themselves start no second game then.
TEST_F(Jugar, UnaPulsacionUnJuego) {
  instala_cliente();
  v.pulsa_tecla(Tecla::intro);
  ASSERT_EQ(ent.ordenes.size(), 1u);
  ent.wow = true;
  ASSERT_TRUE(hasta([&] { return estado_txt() == "\xC2\xA1" "A jugar!"; })) << estado_txt();
  EXPECT_FALSE(l->vista().b_jugar->activo());
  for (int ms = 0; ms < 2400; ms += 100) {
    clic(l->vista().b_jugar);
    for (int k = 0; k < 3; ++k) v.pulsa_tecla(Tecla::intro);
    l->sesion().principal();
    l->sesion().jugar();
    v.avanza(100);
  }
  EXPECT_EQ(ent.ordenes.size(), 1u) << "one press, one connector";
  EXPECT_FALSE(v.raiz().minimizada);
  v.avanza(200);
  EXPECT_TRUE(v.raiz().minimizada);
  EXPECT_EQ(ent.ordenes.size(), 1u);
  // A player who comes back to the window may start it again.
  EXPECT_TRUE(l->sesion().puede(Orden::principal));
}

TEST_F(Jugar, PortalPeligrosoNoArrancaNada) {
  instala_cliente();
  l->sesion().ajustes().pon_servidor("x & del C:\\*");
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
  EXPECT_FALSE(l->sesion().ocupado());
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
      {"condiciones sin aceptar", [&] { l->sesion().ajustes().pon_burralis_aceptado(false); },
       [&] { l->sesion().ajustes().pon_burralis_aceptado(true); }, "jugar: las condiciones de Burralis no est"},
      {"portal peligroso", [&] { l->sesion().ajustes().pon_servidor("x & calc"); },
       [&] { l->sesion().ajustes().pon_servidor(""); }, "jugar: portal rechazado: x & calc"},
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
  // The watch's clock stands still: its 90 fake seconds last as long as the real
  // processes take, however loaded the machine.
  ent.reloj_.quieto();
  ent.reloj_.ritmo(std::chrono::milliseconds(20));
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
  // The stand-in game outlives the connector until it is ended here, so the watch
  // sees it however late it looks.
  escribe(retail / "conector_prueba.txt", "wow 600000\nespera 500\n");
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "\xC2\xA1" "A jugar!"; })) << estado_txt() << texto(l->vista().t_detalle);
  // A test that comes next would take it for the player's running game.
  termina_procesos_de(retail);
  EXPECT_TRUE(hasta([] { return !proceso_en_marcha("Wow.exe"); }));
}

}  // namespace
}  // namespace tvh::prueba
