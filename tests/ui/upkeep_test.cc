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
  // The bar followed the new build to its end.
  EXPECT_EQ(l->sesion().pantalla().progreso, 1.0);
  EXPECT_EQ(l->sesion().pantalla().detalle, "11 B de 11 B");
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
    fs::remove(config / "launcher_config.json");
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
  // The build that failed is remembered by its digest: the next start neither
  // fetches it nor waits for it again while the manifest names it.
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json")).value("lanzador_fallido", ""), md5_hex("build nuevo"));
  servidor.olvida_peticiones();
  ent.lanzados.clear();
  ent.codigo.reset();
  arranca({"--auto", "--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << log_txt();
  EXPECT_EQ(*ent.codigo, 0);
  EXPECT_TRUE(servidor.peticiones_de("bin/TORVENHOLD-Launcher.exe").empty());
  EXPECT_TRUE(ent.lanzados.empty());
  EXPECT_NE(log_txt().find("no arrancó la última vez; no se baja otra vez"), std::string::npos) << log_txt();
  l.reset();
  // Another build named: tried, and the record of the failed one goes.
  escribe(tienda / "bin" / "TORVENHOLD-Launcher.exe", "build otro");
  manifest["launcher"]["md5"] = md5_hex("build otro");
  ent.codigo.reset();
  ent.candado_del_nuevo = true;
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << log_txt();
  EXPECT_NE(log_txt().find("autoupdate: reemplazado, relanzo"), std::string::npos) << log_txt();
  EXPECT_EQ(lee(exe), "build otro");
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json")).value("lanzador_fallido", ""), "");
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
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return l->sesion().flujo().fase() == Fase::actualizando; })) << estado_txt();
  // The new file is gone when its turn comes (a scanner took it): the running
  // build must not be left under .old. Nothing is taken from the queue but by
  // this loop until then.
  ASSERT_TRUE(espera_hasta([&] {
    std::deque<Evento> pendientes = l->sesion().eventos().toma_todos();
    bool listo = false;
    for (const Evento& e : pendientes) {
      if (const auto* r = std::get_if<ev::Reemplazarse>(&e)) {
        fs::remove(r->nueva);
        listo = true;
      }
    }
    for (Evento& e : pendientes) l->sesion().eventos().pon(std::move(e));
    return listo;
  }, std::chrono::seconds(15))) << log_txt();
  ASSERT_TRUE(hasta([&] { return log_txt().find("autoupdate: no se pudo reemplazar: ") != std::string::npos; }));
  EXPECT_EQ(lee(exe), "build viejo");
  EXPECT_FALSE(ent.codigo.has_value());
  EXPECT_NE(log_txt().find("autoupdate: no se pudo reemplazar: "), std::string::npos);
}

// A build with keys installs from a signed store and keeps the serie it took; a
// tampered, unsigned, foreign or replayed manifest ends an unattended run with 3
// and installs nothing.
TEST_F(Mantenimiento, TiendaFirmadaDesatendida) {
  cliente_basico();
  claves = {clave_publica()};
  firma_con = "prueba";
  manifest["serie"] = 5;
  arranca({"--auto", "--sin-autoupdate", "--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  EXPECT_EQ(*ent.codigo, 0) << log_txt();
  EXPECT_EQ(lee(juego / "_retail_/Wow.exe"), "MZ juego");
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["serie_manifest"], 5);
  EXPECT_NE(log_txt().find("manifest firmado, serie 5"), std::string::npos) << log_txt();

  struct Caso {
    const char* nombre;
    std::function<void(Mantenimiento&)> estropea;  // after the manifest is published
    const char* motivo;
  };
  const Caso casos[] = {
      {"un byte cambiado",
       [](Mantenimiento& t) {
         std::string m = lee(t.tienda / "manifest.json");
         m[m.find("12.1.0") + 5] = '1';
         escribe(t.tienda / "manifest.json", m);
       },
       "firma del manifest no válida"},
      {"sin firma", [](Mantenimiento& t) { fs::remove(t.tienda / "manifest.json.sig"); }, "firma del manifest no válida"},
      {"otra clave",
       [](Mantenimiento& t) {
         escribe(t.tienda / "manifest.json.sig", firma_prueba(lee(t.tienda / "manifest.json"), "otra"));
       },
       "firma del manifest no válida"},
      {"serie anterior repetida",
       [](Mantenimiento& t) {
         t.manifest["serie"] = 4;
         t.publica_manifest();
       },
       "manifest más antiguo que el ya visto"},
  };
  for (const Caso& c : casos) {
    CarpetaTemporal otro_juego;
    ent.codigo.reset();
    fs::remove(config / "launcher.log");
    manifest["serie"] = 5;
    publica_manifest();
    c.estropea(*this);
    l.reset();
    // arranca() would publish again: the store stays as spoilt.
    ent.argv = {"--manifest", url_manifest(), "--auto", "--sin-autoupdate", "--dir", otro_juego.ruta().string()};
    v = VentanaFalsa();
    l = std::make_unique<Lanzador>(v, args_cli(ent.argv), ent, claves);
    ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << c.nombre << ": " << estado_txt();
    EXPECT_EQ(*ent.codigo, 3) << c.nombre;
    EXPECT_NE(log_txt().find(std::string("manifest: ") + c.motivo), std::string::npos) << c.nombre << "\n" << log_txt();
    EXPECT_TRUE(fs::is_empty(otro_juego.ruta())) << c.nombre;
  }
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["serie_manifest"], 5);
}

// With keys, a new build is taken only by its SHA-256, checked like its MD5.
TEST_F(Autoactualizacion, ConClavesPideElSha256) {
  claves = {clave_publica()};
  firma_con = "prueba";
  struct Caso {
    const char* nombre;
    std::optional<std::string> sha256;
    std::string queda;  // the launcher's file afterwards
    const char* linea;
  };
  const Caso casos[] = {
      {"sin sha256", std::nullopt, "build viejo",
       "autoupdate: el manifest no da el sha256 del lanzador nuevo; no se actualiza"},
      {"sha256 de otra cosa", sha256_hex("otra cosa"), "build viejo", "autoupdate fallo: sha256 del lanzador nuevo incorrecto"},
      {"sha256 bueno", sha256_hex("build nuevo"), "build nuevo", "autoupdate: reemplazado, relanzo"},
  };
  for (const Caso& c : casos) {
    SetUp();
    if (c.sha256) manifest["launcher"]["sha256"] = *c.sha256;
    else manifest["launcher"].erase("sha256");
    fs::remove(config / "launcher.log");
    ent.codigo.reset();
    arranca({"--dir", juego.ruta().string()});
    ASSERT_TRUE(hasta([&] { return log_txt().find(c.linea) != std::string::npos; })) << c.nombre << "\n" << log_txt();
    EXPECT_EQ(lee(exe), c.queda) << c.nombre;
    EXPECT_FALSE(fs::exists(exe.string() + ".new")) << c.nombre;
    l.reset();
    fs::remove(exe.string() + ".old");
  }
}

// Without keys the SHA-256, when given, is checked all the same.
TEST_F(Autoactualizacion, Sha256IncorrectoSinClaves) {
  manifest["launcher"]["sha256"] = sha256_hex("otra cosa");
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return log_txt().find("autoupdate fallo: sha256 del lanzador nuevo incorrecto") != std::string::npos; }))
      << log_txt();
  EXPECT_EQ(lee(exe), "build viejo");
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
}

TEST_F(Mantenimiento, AccesosDirectos) {
  fs::path exe = juego / "TORVENHOLD-Launcher.exe";
  escribe(exe, "MZ");
  ent.exe = exe;
  arranca();
  ASSERT_TRUE(hasta([&] { return log_txt().find("accesos directos creados -> ") != std::string::npos; }));
  l.reset();
  ASSERT_EQ(ent.accesos.size(), 1u);
  EXPECT_EQ(ent.accesos[0].exe, exe);
  EXPECT_EQ(ent.accesos[0].nombre, "TORVENHOLD");
  EXPECT_EQ(ent.accesos[0].descripcion, "TORVENHOLD Launcher");
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["acceso_exe"], exe.string());

  // Same place: nothing is made again. Moved: it is, and a failure leaves the
  // setting as it was, so that the next start tries again.
  arranca();
  l.reset();
  EXPECT_EQ(ent.accesos.size(), 1u);
  ent.exe = juego / "otra" / "TORVENHOLD-Launcher.exe";
  escribe(*ent.exe, "MZ");
  ent.accesos_falla = true;
  arranca();
  l.reset();
  EXPECT_EQ(ent.accesos.size(), 2u);
  EXPECT_NE(log_txt().find("accesos directos: no se pudo crear el acceso directo 'x' (Acceso denegado, código 5)"),
            std::string::npos);
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["acceso_exe"], exe.string());
  ent.accesos_falla = false;
  arranca();
  l.reset();
  EXPECT_EQ(ent.accesos.size(), 3u);
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["acceso_exe"], ent.exe->string());
  ent.exe = juego / "copia de PRUEBA.exe";
  escribe(*ent.exe, "MZ");
  arranca();
  l.reset();
  EXPECT_EQ(ent.accesos.size(), 3u) << "test copies make no shortcuts";
}

TEST(ReintentoManifest, EsperasQueCrecenHastaCincoMinutos) {
  const int esperadas[] = {5, 10, 20, 40, 80, 160, 300, 300, 300};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(segundos_reintento_manifest(i), esperadas[i]) << i;
  EXPECT_EQ(segundos_reintento_manifest(1 << 30), 300);
}

// No network yet at start (Wi-Fi still joining): the window comes back by itself.
TEST_F(Mantenimiento, SinManifestReintentaSoloYSigueCuandoContesta) {
  cliente_basico();
  servidor.responde_estado("manifest.json", 500, 2);
  arranca({"--dir", juego.ruta().string()});
  auto detalle_txt = [&] { return texto(l->vista().t_detalle); };
  ASSERT_TRUE(hasta([&] { return detalle_txt() == "Sin conexión: reintento en 5 s"; })) << detalle_txt();
  EXPECT_EQ(estado_txt(), "No se puede contactar con el servidor de descargas");
  EXPECT_FALSE(l->sesion().ocupado()) << "the buttons stay the player's meanwhile";
  EXPECT_NE(log_txt().find("manifest: HTTP 500"), std::string::npos) << log_txt();
  v.avanza(1000);
  EXPECT_EQ(detalle_txt(), "Sin conexión: reintento en 4 s");
  EXPECT_EQ(servidor.peticiones_de("manifest.json").size(), 1u);
  ASSERT_TRUE(hasta([&] { return detalle_txt() == "Sin conexión: reintento en 10 s"; })) << detalle_txt();
  EXPECT_EQ(servidor.peticiones_de("manifest.json").size(), 2u);
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4 archivo(s)", 0) == 0; }, std::chrono::seconds(30)))
      << estado_txt();
  EXPECT_EQ(servidor.peticiones_de("manifest.json").size(), 3u);
  ASSERT_NE(l->sesion().manifest(), nullptr);
  // Answered once, the count starts over: nothing is fetched again.
  v.avanza(600000);
  EXPECT_EQ(servidor.peticiones_de("manifest.json").size(), 3u);
}

// Patch day: the server sheds load. The window comes back when it is asked to,
// a little later than asked, for as long as it takes.
TEST_F(Mantenimiento, ServidorOcupadoSeEsperaComoPide) {
  cliente_basico();
  servidor.responde_estado("manifest.json", 503, 2, "4");
  arranca({"--dir", juego.ruta().string()});
  auto detalle_txt = [&] { return texto(l->vista().t_detalle); };
  ASSERT_TRUE(hasta([&] { return detalle_txt() == "Servidor ocupado: reintento en 5 s"; })) << detalle_txt();
  EXPECT_NE(log_txt().find("manifest: servidor ocupado (HTTP 503 Service Unavailable): reintento en 5 s"), std::string::npos) << log_txt();
  v.avanza(1000);
  EXPECT_EQ(detalle_txt(), "Servidor ocupado: reintento en 4 s");
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4 archivo(s)", 0) == 0; }, std::chrono::seconds(30)))
      << estado_txt();
  EXPECT_EQ(servidor.peticiones_de("manifest.json").size(), 3u);
}

// A server that is down (the connection refused) and one that is busy read apart
// on both lines, with the game installed or not; the refused connection waits on
// its own short count.
TEST_F(Mantenimiento, SinConexionYServidorOcupadoSeDistinguen) {
  int cerrado = 0;
  {
    ServidorPrueba efimero(tienda.ruta());
    cerrado = efimero.puerto();
  }
  struct Caso {
    bool instalado, rechazada;
    std::string estado, detalle;
  };
  const Caso casos[] = {
      {true, false, "Servidor ocupado: se juega con lo instalado", "Servidor ocupado: reintento en 5 s"},
      {true, true, "Sin conexión: se juega con lo instalado", "Sin conexión: reintento en 1 s"},
      {false, false, "El servidor de descargas está ocupado", "Servidor ocupado: reintento en 5 s"},
      {false, true, "No se puede contactar con el servidor de descargas", "Sin conexión: reintento en 1 s"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.estado);
    fs::remove_all(juego / "_retail_");
    if (c.instalado) {
      escribe(juego / "_retail_/Wow.exe", "MZ");
      escribe(juego / "_retail_/Burralis Game Launcher.exe", "MZ");
    }
    servidor.responde_estado("manifest.json", 503, 1, "4");
    fs::remove(config / "launcher.log");
    std::vector<std::string> argv = {"--dir", juego.ruta().string()};
    if (c.rechazada) argv.insert(argv.end(), {"--manifest", "http://127.0.0.1:" + std::to_string(cerrado) + "/m.json"});
    arranca(argv);
    ASSERT_TRUE(hasta([&] { return texto(l->vista().t_detalle) == c.detalle; })) << texto(l->vista().t_detalle);
    EXPECT_EQ(estado_txt(), c.estado);
    EXPECT_NE(log_txt().find(c.rechazada ? "manifest: sin conexión (" : "manifest: servidor ocupado ("),
              std::string::npos)
        << log_txt();
    l.reset();
  }
}

// Unattended, the wait has a bound (a setting): then the run ends as without a
// manifest.
TEST_F(Mantenimiento, DesatendidoDejaDeEsperarAlServidorOcupado) {
  escribe(config / "launcher_config.json", "{\"minutos_servidor_ocupado\": 0.2}");
  servidor.responde_estado("manifest.json", 503, -1, "4");
  arranca({"--auto", "--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); }, std::chrono::seconds(30))) << log_txt();
  EXPECT_EQ(*ent.codigo, 3);
  // 4 s asked, 5 with the jitter at its top: twice, the third cut to the
  // remainder of the 12 s; then the bound is reached.
  EXPECT_EQ(servidor.peticiones_de("manifest.json").size(), 4u);
  EXPECT_NE(log_txt().find("reintento en 5 s"), std::string::npos) << log_txt();
  EXPECT_NE(log_txt().find("reintento en 2 s"), std::string::npos) << log_txt();
  EXPECT_NE(log_txt().find("manifest: el servidor sigue ocupado tras 12 s de espera; se deja"), std::string::npos)
      << log_txt();
}

// What the settings file may ask of the engine; anything else than a number from
// 0 up reads as absent.
TEST_F(Mantenimiento, AjustesDelMotor) {
  struct Caso {
    const char* ajustes;
    bool automatico;
    int hilos;
    double espera;
    std::int64_t limite = 0;
  } const casos[] = {
      {"{}", false, 0, 0},
      {"{}", true, 0, 1800},
      {"{\"hilos_verificacion\": 3, \"minutos_servidor_ocupado\": 5}", true, 3, 300},
      {"{\"hilos_verificacion\": 3, \"minutos_servidor_ocupado\": 5}", false, 3, 0},
      {"{\"hilos_verificacion\": \"4\", \"minutos_servidor_ocupado\": -1}", true, 0, 1800},
      {"{\"hilos_verificacion\": 100000}", false, 64, 0},
      {"{\"limite_descarga_kib\": 4096}", true, 0, 1800, 4096},
      {"{\"limite_descarga_kib\": 0}", false, 0, 0, 0},
      {"{\"limite_descarga_kib\": 512.7}", false, 0, 0, 512},
      {"{\"limite_descarga_kib\": -5}", false, 0, 0, 0},
      {"{\"limite_descarga_kib\": \"100\"}", false, 0, 0, 0},
      {"{\"limite_descarga_kib\": 1e300}", false, 0, 0, LimiteDescarga::kMaximoKib},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ajustes);
    l.reset();
    escribe(config / "launcher_config.json", c.ajustes);
    std::vector<std::string> argv = {"--sin-autoupdate", "--dir", juego.ruta().string()};
    if (c.automatico) argv.push_back("--auto");
    arranca(argv);
    const ServiciosMotor s = l->sesion().servicios_motor();
    EXPECT_EQ(s.hilos_verificacion, c.hilos);
    EXPECT_EQ(s.espera_ocupado_max, c.espera);
    EXPECT_EQ(s.reloj, &ent.reloj_);
    ASSERT_TRUE(s.azar);
    EXPECT_EQ(s.azar(), 1.0);
    // One limit for every download, which a window may change while one runs.
    ASSERT_EQ(s.limite.get(), &l->sesion().limite_descarga());
    EXPECT_EQ(s.limite->kib(), c.limite);
  }
}

// A command of the player's own (a game started offline) keeps the detail line,
// and the fetch waits until the controller is free again.
TEST_F(Mantenimiento, ElReintentoEsperaAQueElLanzadorEsteLibre) {
  escribe(juego / "_retail_/Wow.exe", "MZ");
  escribe(juego / "_retail_/Burralis Game Launcher.exe", "MZ");
  servidor.responde_estado("manifest.json", 500, 1);
  arranca({"--dir", juego.ruta().string()});
  auto detalle_txt = [&] { return texto(l->vista().t_detalle); };
  ASSERT_TRUE(hasta([&] { return detalle_txt() == "Sin conexión: reintento en 5 s"; })) << detalle_txt();
  EXPECT_EQ(estado_txt(), "Sin conexión: se juega con lo instalado");
  // The game's watch waits on a clock that stands still: it is still waiting
  // below, however slow the machine.
  ent.reloj_.quieto();
  ent.reloj_.ritmo(std::chrono::milliseconds(10));
  v.respuestas_pregunta.push_back(true);
  l->sesion().jugar();
  ASSERT_TRUE(l->sesion().ocupado()) << estado_txt();
  const std::string del_juego = detalle_txt();
  v.avanza(20000);
  EXPECT_EQ(detalle_txt(), del_juego);
  EXPECT_EQ(servidor.peticiones_de("manifest.json").size(), 1u) << "no fetch while the game starts";
  ent.wow = true;
  ASSERT_TRUE(hasta([&] { return servidor.peticiones_de("manifest.json").size() == 2u; }, std::chrono::seconds(30)))
      << estado_txt();
}

}  // namespace
}  // namespace tvh::prueba
