// Manifest retrieval, self-update and shortcuts, on the recording window.
#include <gtest/gtest.h>

#include "platform/ficheros.h"
#include "tests/ui/lanzador_fixture.h"

namespace tvh::prueba {
namespace {

using Mantenimiento = LanzadorPrueba;

class Autoactualizacion : public LanzadorPrueba {
 protected:
  void SetUp() override {
    ent.candado_del_nuevo = true;
    exe = juego / "bin" / "TORVENHOLD-Launcher.exe";
    escribe(exe, "build viejo");
    fs::permissions(exe, fs::perms::owner_all);
    escribe(tienda / "bin" / "TORVENHOLD-Launcher.exe", "build nuevo");
    manifest["launcher"] = Json{{"md5", md5_hex("build nuevo")}, {"version", "1.2.0"}, {"url", "bin/TORVENHOLD-Launcher.exe"}};
    ent.exe = exe;
  }
  fs::path exe;
};

TEST_F(Autoactualizacion, DescargaComprobacionCambioYRelanzamiento) {
  escribe(fs::path(exe.string() + ".old"), "resto de una actualizacion anterior");
  arranca({"--dir", juego.ruta().string(), "--jugar"});
  EXPECT_FALSE(fs::exists(exe.string() + ".old")) << "removed at start";
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  EXPECT_EQ(*ent.codigo, 0);
  EXPECT_EQ(lee(exe), "build nuevo");
  EXPECT_EQ(lee(exe.string() + ".old"), "build viejo");
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_TRUE(ent.candado_suelto);
  ASSERT_EQ(ent.lanzados.size(), 1u);
  EXPECT_EQ(ent.lanzados[0].programa, exe);
  EXPECT_EQ(ent.lanzados[0].args, ent.argv) << "same arguments, same order";
  EXPECT_EQ(ent.lanzados[0].carpeta, exe.parent_path());
  EXPECT_FALSE(v.existe());
  std::string registro = log_txt();
  EXPECT_NE(registro.find("autoupdate: " + md5_hex("build viejo") + " -> " + md5_hex("build nuevo") + " (1.2.0)"),
            std::string::npos);
  EXPECT_NE(registro.find("autoupdate: reemplazado, relanzo"), std::string::npos);
}

// An unattended run is judged by what the new build did: the old process waits for
// it out of the way and ends with its status.
TEST_F(Autoactualizacion, DesatendidoTerminaConElCodigoDelLanzadorNuevo) {
  arranca({"--auto", "--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return log_txt().find("autoupdate: reemplazado, relanzo") != std::string::npos; }))
      << log_txt();
  EXPECT_EQ(lee(exe), "build nuevo");
  EXPECT_TRUE(v.raiz().minimizada);
  EXPECT_TRUE(v.existe());
  v.avanza(2000);
  EXPECT_FALSE(ent.codigo.has_value()) << "still waiting for the new build";
  ent.nuevo->codigo = 3;
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << log_txt();
  EXPECT_EQ(*ent.codigo, 3);
  EXPECT_NE(log_txt().find("--auto: fin con codigo 3"), std::string::npos);
}

// A build that cannot start, ends at once or never takes the lock: the previous
// build goes back under the launcher's name, the lock is taken again, and the run
// goes on here (unattended, to its usual end).
TEST_F(Autoactualizacion, ElLanzadorNuevoQueNoArrancaDevuelveElAnterior) {
  struct Caso {
    const char* nombre;
    std::function<void(EntornoPrueba&)> prepara;
    const char* motivo;
  };
  const Caso casos[] = {
      {"no es un programa", [](EntornoPrueba& e) { e.nuevo_no_arranca = "no se pudo iniciar 'x': no es un programa"; },
       "no se pudo iniciar 'x': no es un programa"},
      {"termina con 1",
       [](EntornoPrueba& e) {
         e.nuevo_termina = 1;
         e.candado_del_nuevo = false;
       },
       "terminó con código 1 sin arrancar"},
      {"nunca toma el candado", [](EntornoPrueba& e) { e.candado_del_nuevo = false; },
       "no tomó el candado en 15 s"},
  };
  for (const Caso& c : casos) {
    ent.nuevo_no_arranca.clear();
    ent.nuevo_termina = -1;
    ent.candado_ajeno = false;
    ent.candado_retomado = false;
    ent.nuevo = nullptr;
    ent.codigo.reset();
    SetUp();
    c.prepara(ent);
    fs::remove(config / "launcher.log");
    fs::remove(exe.string() + ".old");
    arranca({"--auto", "--dir", juego.ruta().string()});
    ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << c.nombre << "\n" << log_txt();
    EXPECT_EQ(*ent.codigo, 0) << c.nombre << ": the run went on and ended as usual";
    EXPECT_EQ(lee(exe), "build viejo") << c.nombre;
    EXPECT_FALSE(fs::exists(exe.string() + ".old")) << c.nombre;
    EXPECT_FALSE(fs::exists(exe.string() + ".new")) << c.nombre;
    EXPECT_TRUE(ent.candado_retomado) << c.nombre;
    EXPECT_NE(log_txt().find(std::string("autoupdate: el lanzador nuevo no arrancó: ") + c.motivo +
                             ", se vuelve a la versión anterior"),
              std::string::npos)
        << c.nombre << "\n" << log_txt();
    EXPECT_EQ(log_txt().find("reemplazado, relanzo"), std::string::npos) << c.nombre;
    if (ent.nuevo != nullptr && ent.nuevo_termina < 0) {
      EXPECT_TRUE(ent.nuevo->matado) << c.nombre;
    }
    l.reset();
  }
}

// Beside a launcher the player cannot write to, the new build is not fetched: the
// log says why once, and the version line shows it.
TEST_F(Autoactualizacion, CarpetaDelLanzadorSinEscrituraNoDescarga) {
  ent.sin_escritura[exe.parent_path().string()] = "permiso denegado";
  servidor.olvida_peticiones();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  EXPECT_TRUE(servidor.peticiones_de("bin/TORVENHOLD-Launcher.exe").empty());
  EXPECT_EQ(lee(exe), "build viejo");
  const std::string linea = "autoupdate: no se actualiza: la carpeta del lanzador no admite escritura (permiso denegado)";
  const std::size_t a = log_txt().find(linea);
  EXPECT_NE(a, std::string::npos) << log_txt();
  EXPECT_EQ(log_txt().find(linea, a + 1), std::string::npos) << "once per start";
  EXPECT_EQ(texto(l->vista().t_version), "Lanzador v1.1.2 · hay otra versión, pero esta carpeta es de solo lectura");
}

TEST_F(Autoactualizacion, CasosSinActualizacion) {
  struct Caso {
    const char* nombre;
    std::function<void(Autoactualizacion&)> prepara;
    const char* linea;  // expected log line, "" for none
  };
  const Caso casos[] = {
      {"mismo md5", [](Autoactualizacion& t) { t.manifest["launcher"]["md5"] = md5_hex("build viejo"); }, ""},
      {"md5 vacio", [](Autoactualizacion& t) { t.manifest["launcher"]["md5"] = ""; }, ""},
      {"copia de prueba",
       [](Autoactualizacion& t) {
         t.ent.exe = t.juego / "bin" / "Prueba-Lanzador.exe";
         escribe(*t.ent.exe, "x");
       },
       "autoupdate: copia de prueba, no se autoactualiza"},
      {"md5 en mayusculas",
       [](Autoactualizacion& t) {
         std::string m = md5_hex("build nuevo");
         for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.manifest["launcher"]["md5"] = m;
       },
       "autoupdate fallo: md5 del lanzador nuevo incorrecto"},
  };
  for (const Caso& c : casos) {
    SetUp();
    c.prepara(*this);
    fs::remove(config / "launcher.log");
    arranca({"--dir", juego.ruta().string()});
    ASSERT_TRUE(hasta([&] { return estado_txt() == "Instalar: 0 archivo(s), 0 B" || estado_txt() == "Listo para jugar"; }))
        << c.nombre << ": " << estado_txt();
    EXPECT_FALSE(ent.codigo.has_value()) << c.nombre;
    EXPECT_EQ(lee(exe), "build viejo") << c.nombre;
    EXPECT_FALSE(fs::exists(exe.string() + ".new")) << c.nombre;
    if (*c.linea) {
      EXPECT_NE(log_txt().find(c.linea), std::string::npos) << c.nombre << "\n" << log_txt();
    }
    l.reset();
  }
}

TEST_F(Autoactualizacion, ReemplazoImposibleDevuelveElLanzadorASuSitio) {
  arranca({"--dir", juego.ruta().string(), "--sin-autoupdate"});
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  // The new file is missing: the running build must not be left under .old.
  l->eventos().pon("reemplazarse", {utf8_de_ruta(exe), utf8_de_ruta(juego / "bin" / "no-existe.new")});
  ASSERT_TRUE(hasta([&] { return log_txt().find("autoupdate: no se pudo reemplazar: ") != std::string::npos; }));
  EXPECT_EQ(lee(exe), "build viejo");
  EXPECT_FALSE(ent.codigo.has_value());
  EXPECT_NE(log_txt().find("autoupdate: no se pudo reemplazar: "), std::string::npos);
}

TEST_F(Mantenimiento, AccesosDirectos) {
  fs::path exe = juego / "TORVENHOLD-Launcher.exe";
  escribe(exe, "MZ");
  ent.exe = exe;
  arranca();
  ASSERT_TRUE(hasta([&] { return log_txt().find("accesos directos creados -> ") != std::string::npos; }));
  l.reset();
  ASSERT_EQ(ent.ejecutados.size(), 1u);
  const auto& e = ent.ejecutados[0];
  EXPECT_EQ(e.programa, "powershell");
  EXPECT_EQ(std::vector<std::string>(e.args.begin(), e.args.begin() + 4),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  EXPECT_EQ(e.args[4].find(exe.string()), std::string::npos) << "the path reaches the script only by TVH_EXE";
  EXPECT_EQ(e.extra.at("TVH_EXE"), exe.string());
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["acceso_exe"], exe.string());

  // Same place: PowerShell is not started again. Moved: it is.
  arranca();
  l.reset();
  EXPECT_EQ(ent.ejecutados.size(), 1u);
  ent.exe = juego / "otra" / "TORVENHOLD-Launcher.exe";
  escribe(*ent.exe, "MZ");
  ent.resultado_ejecuta = {1, "", "Acceso denegado"};
  arranca();
  l.reset();
  EXPECT_EQ(ent.ejecutados.size(), 2u);
  EXPECT_NE(log_txt().find("accesos directos: fallo 1 Acceso denegado"), std::string::npos);
  ent.ejecuta_falla = true;
  arranca();
  l.reset();
  EXPECT_NE(log_txt().find("accesos directos: no se encontro powershell"), std::string::npos);
  ent.exe = juego / "copia de PRUEBA.exe";
  escribe(*ent.exe, "MZ");
  arranca();
  l.reset();
  EXPECT_EQ(ent.ejecutados.size(), 3u) << "test copies make no shortcuts";
}

}  // namespace
}  // namespace tvh::prueba
