/*
 * Runs the launcher from start to finish against a recording window and a loopback store, and
 * judges it by what a player or a maintainer would find: status texts, colours, dialogs, exit
 * codes, the log and the files on disk. A test first publishes files and edits the manifest, then
 * calls `arranca`, which writes that manifest out and builds the launcher. From there, work runs
 * in background jobs that post events, and `hasta` moves the window's clock so that they are
 * handled, until a condition holds. What a click does at once can be asserted right after it,
 * while the outcome of a job needs a `hasta` first. The network, the free space, the locks and the
 * end of the process go through `ent`, so a test steers them by setting its fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "comun/ajustes.h"
#include "platform/ficheros.h"
#include "tests/soporte/disco_falla.h"
#include "tests/ui/lanzador_fixture.h"

namespace tvh::prueba {
namespace {

using Lanzador_ = LanzadorPrueba;

// Nothing moves the window's clock here, so each value is what construction alone leaves behind.
// That is why the status still says that it is loading and the server line that it is checking.
TEST_F(Lanzador_, ArranqueDibujaLaVentanaYAnotaElBanner) {
  arranca();
  EXPECT_EQ(v.raiz().titulo, "TORVENHOLD Launcher");
  EXPECT_TRUE(v.raiz().tamano_fijo);
  EXPECT_EQ(v.raiz().fondo, "#0b090d");
  EXPECT_EQ(v.raiz().geometria, "1000x620+460+153");
  EXPECT_EQ(v.raiz().icono, fs::path(TVH_FUENTES) / "assets" / "icono.ico");
  EXPECT_EQ(estado_txt(), "Cargando...");
  EXPECT_NE(v.busca_texto("Lanzador v1.1.2"), 0);
  EXPECT_NE(v.busca_texto("Build 12.1.0.69933"), 0);
  EXPECT_EQ(texto(l->vista().t_srv), "Servidor: comprobando...");
  EXPECT_EQ(texto(l->vista().t_carpeta), "Carpeta del juego: sin elegir");
  EXPECT_TRUE(l->vista().b_carpeta->activo());
  EXPECT_FALSE(l->vista().b_reparar->activo());
  EXPECT_FALSE(l->vista().b_jugar->activo());
  EXPECT_EQ(texto(l->vista().b_jugar->texto()), "JUGAR");
  EXPECT_FALSE(v.item(l->vista().b_pausa->fondo()).visible);
  // `exe` is left unset in the environment, which the banner writes as None. The test passes no
  // arguments, so the list holds just the manifest address that `arranca` puts in front.
  EXPECT_NE(log_txt().find("=== TORVENHOLD Launcher 1.1.2 | exe=None | args=['--manifest', '" + url_manifest() + "']"),
            std::string::npos)
      << log_txt();
  // The manifest and the server probe; the workers' events wake the window, nothing polls.
  EXPECT_EQ(v.temporizadores(), (std::vector<std::int64_t>{200, 400}));
}

// The window is centred across and sits a third of the way down the spare height, with neither
// offset below zero. On 1366x768 that is (1366-1000)/2 = 183 and (768-620)/3 = 49, rounded down.
// On 800x600 both differences are negative, so it goes to 0,0.
TEST_F(Lanzador_, PosicionSegunLaPantalla) {
  const std::pair<std::pair<int, int>, const char*> casos[] = {
      {{1920, 1080}, "1000x620+460+153"}, {{800, 600}, "1000x620+0+0"}, {{1366, 768}, "1000x620+183+49"},
      {{1001, 623}, "1000x620+0+1"}};
  for (const auto& [pantalla, esperado] : casos) {
    VentanaFalsa otra;
    otra.tam_pantalla = pantalla;
    // The address is never asked for anything: the geometry is set during construction, and this
    // launcher goes away at the end of the pass without its window's clock having moved.
    Lanzador x(otra, args_cli({"--manifest", "http://127.0.0.1:1/m.json"}), ent);
    EXPECT_EQ(otra.raiz().geometria, esperado);
  }
}

TEST_F(Lanzador_, SinFondoSeAnotaYSigue) {
  // A folder that does not exist takes away the background and the icon together. Neither loss may
  // stop the start: the first goes to the log and the second stays as an error on the recorded
  // window.
  ent.recursos = config / "sin-recursos";
  arranca();
  EXPECT_NE(log_txt().find(" sin fondo: "), std::string::npos);
  EXPECT_EQ(v.raiz().error_icono.empty(), false);
}

TEST_F(Lanzador_, DirSeGuardaSoloSiCambia) {
  arranca({"--dir", juego.ruta().string()});
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["install_dir"], juego.ruta().string());
  // The time of the last write is the evidence: saving the same folder again would leave equal
  // contents but a newer time, which comparing the text could not show.
  auto antes = fs::last_write_time(config / "launcher_config.json");
  // The first launcher ends before the second starts on the same settings folder, so a write seen
  // after this point could come from the second alone.
  l.reset();
  VentanaFalsa otra;
  Lanzador x(otra, args_cli({"--dir", juego.ruta().string(), "--manifest", url_manifest()}), ent);
  EXPECT_EQ(fs::last_write_time(config / "launcher_config.json"), antes);
  EXPECT_EQ(otra.item(x.vista().t_carpeta).texto, "Carpeta del juego: " + juego.ruta().string());
}

TEST_F(Lanzador_, BarraDeProgreso) {
  arranca();
  // The track runs from x = 36 to x = 700, 664 wide, so one half ends at 36 + 332 = 368. Fractions
  // outside 0 to 1 are clamped: -0.5 draws an empty bar and 2 a full one.
  const std::pair<double, double> casos[] = {{-0.5, 36}, {2, 700}, {0.5, 368}, {0, 36}};
  for (auto [f, x] : casos) {
    l->progreso(f);
    EXPECT_EQ(v.item(l->vista().barra_r).coords, (std::vector<double>{36, 482, x, 500})) << f;
    // The second item is the lighter strip over the upper half of the bar, 482 to 491 of 482 to
    // 500. It must follow the same right edge or the two would come apart.
    EXPECT_EQ(v.item(l->vista().barra_b).coords, (std::vector<double>{36, 482, x, 491})) << f;
  }
}

TEST_F(Lanzador_, AspectoDeLosBotones) {
  arranca();
  struct Caso {
    Boton* b;
    bool activo, encima;
    std::vector<std::string> colores;  // body, light half, border, label
    const char* cursor;
  };
  Boton* g = l->vista().b_jugar.get();
  Boton* p = l->vista().b_carpeta.get();
  // The cases run in order on the same two buttons, so each one also tests the change from the
  // state before it. The last two show that a disabled button looks the same whichever its kind,
  // and that the pointer over it changes neither its colours nor the cursor.
  const Caso casos[] = {
      {g, true, false, {"#a87a26", "#cfa246", "#f3d98b", "#1a1206"}, ""},
      {g, true, true, {"#c99a3a", "#e8c46a", "#f3d98b", "#1a1206"}, "hand2"},
      {p, true, false, {"#1a150f", "#231c13", "#7a5a1e", "#d9b45a"}, ""},
      {p, true, true, {"#2b2216", "#3a2e1c", "#d9b45a", "#f3d98b"}, "hand2"},
      {p, false, true, {"#2a2620", "#2f2a22", "#4a4334", "#6d6555"}, ""},
      {g, false, false, {"#2a2620", "#2f2a22", "#4a4334", "#6d6555"}, ""},
  };
  for (const Caso& c : casos) {
    c.b->activar(c.activo);
    v.dispara(c.b->texto(), c.encima ? Suceso::entra : Suceso::sale);
    IdItem f = c.b->fondo();
    // A button draws its body, its light half and its border one after the other, so their ids
    // follow that of `fondo()`. Drawing something between them would break these offsets.
    EXPECT_EQ((std::vector<std::string>{v.item(f).relleno, v.item(f + 1).relleno, v.item(f + 2).contorno,
                                        v.item(c.b->texto()).relleno}),
              c.colores);
    EXPECT_EQ(v.cursor_actual(), c.cursor);
  }
  EXPECT_EQ(v.item(l->vista().b_jugar->fondo() + 2).grosor, 2);
  EXPECT_EQ(v.item(l->vista().b_carpeta->fondo() + 2).grosor, 1);
}

TEST_F(Lanzador_, BotonDesactivadoOcultoYVueltoAMostrar) {
  arranca();
  int clics = 0;
  // This button is built straight on the window, apart from the launcher's own, so the counter
  // moves for nothing but its clicks.
  Boton b(v, 10, 10, 50, 30, "X", [&] { ++clics; });
  b.activar(false);
  v.dispara(b.fondo(), Suceso::suelta);
  EXPECT_EQ(clics, 0);
  b.activar(true);
  // Hiding is tested on a button that is enabled again, so that the missing click is due to its
  // being hidden and not to the earlier `activar(false)`.
  b.mostrar(false);
  v.dispara(b.texto(), Suceso::suelta);
  EXPECT_EQ(clics, 0);
  b.mostrar(true);
  v.dispara(b.texto(), Suceso::suelta);
  EXPECT_EQ(clics, 1);
  v.dispara(b.fondo(), Suceso::entra);
  b.activar(false);
  EXPECT_EQ(v.cursor_actual(), "") << "disabling under the pointer restores the cursor at once";
  // A new label on a disabled button must leave it with the disabled colours: changing the text
  // does not enable it.
  b.pon_texto("OTRO");
  EXPECT_EQ(v.item(b.texto()).texto, "OTRO");
  EXPECT_EQ(v.item(b.fondo()).relleno, "#2a2620");
}

TEST_F(Lanzador_, InstalacionCompletaDesdeLaVentana) {
  cliente_basico();
  // The manifest is written to the store inside `arranca`, so a field set after that call would
  // not reach this launcher.
  manifest["build"] = "69933";
  arranca();
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Elige carpeta e instala el juego"; })) << estado_txt();
  // The four files add up to 300000 + 8 + 11 + 4 = 300023 bytes, shown in units of 1000 as 300,0
  // KB. With no folder chosen there is nothing to compare with, so the figure is that of the whole
  // client.
  EXPECT_EQ(texto(l->vista().t_detalle), "Descarga completa: 300,0 KB · build 69933");
  EXPECT_EQ(texto(l->vista().b_jugar->texto()), "INSTALAR");
  EXPECT_TRUE(l->vista().b_jugar->activo());

  fs::path destino = juego / "nuevo";
  // The answer has to be queued before the click, since the dialog is answered from this script
  // while the click is still being handled.
  v.respuestas_carpeta.push_back(destino.string());
  clic(l->vista().b_jugar);
  ASSERT_EQ(v.dialogos().size(), 1u);
  EXPECT_EQ(v.dialogos()[0].titulo, "Carpeta donde instalar TORVENHOLD (o donde ya esta)");
  // Choosing the folder starts a check and not the download. The player sees the size first and
  // presses the button a second time to fetch it.
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4 archivo(s), ", 0) == 0; })) << estado_txt();
  EXPECT_EQ(texto(l->vista().t_detalle), "Pulsa INSTALAR para descargar");
  EXPECT_EQ(color(l->vista().t_estado), "#f3d98b");

  clic(l->vista().b_jugar);
  EXPECT_TRUE(v.item(l->vista().b_pausa->fondo()).visible || !l->sesion().con_motor());
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  EXPECT_EQ(color(l->vista().t_estado), "#7bc47f");
  EXPECT_EQ(texto(l->vista().t_detalle), "Version del cliente 12.1.0");
  EXPECT_EQ(texto(l->vista().b_jugar->texto()), "JUGAR");
  EXPECT_EQ(lee(destino / "_retail_/Data/data.000"), lee(tienda / "files/_retail_/Data/data.000"));
  EXPECT_EQ(lee(destino / ".tvh" / "version.txt"), "12.1.0");
  EXPECT_FALSE(v.item(l->vista().b_pausa->fondo()).visible);
  // The log shows the whole round: a quick check that misses 4 files, the download, and a second
  // quick check that misses 0. It is this last one that lets the window say the game is ready.
  std::string registro = log_txt();
  EXPECT_NE(registro.find("comprobado (completo=False): faltan 4"), std::string::npos);
  EXPECT_NE(registro.find("descarga terminada"), std::string::npos);
  EXPECT_NE(registro.find("comprobado (completo=False): faltan 0"), std::string::npos);
}

TEST_F(Lanzador_, PausaYContinuar) {
  publica("_retail_/Data/grande.bin", bytes_azar(40 * 65536, 3), 65536);
  // The store stalls this file so that the download is still under way when PAUSAR is pressed.
  // Without it, the 40 chunks could arrive over loopback before the click.
  servidor.estanca("files/_retail_/Data/grande.bin", 1, 40);
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 1 archivo(s)", 0) == 0; })) << estado_txt();
  clic(l->vista().b_jugar);
  // The record beside the partial file shows that the download has really begun to keep its
  // progress, so the pause falls in the middle of the work and not before it.
  ASSERT_TRUE(hasta([&] { return fs::exists(juego / "_retail_/Data/grande.bin.part.json"); }));
  clic(l->vista().b_pausa);
  EXPECT_EQ(estado_txt(), "Pausando...");
  ASSERT_TRUE(hasta([&] { return estado_txt() == "En pausa: pulsa CONTINUAR"; })) << estado_txt();
  // Nothing travels: what was done stays, the speed and the time left go.
  const std::string detalle = texto(l->vista().t_detalle);
  // The file has 40 chunks of 65536 bytes, 2621440 in all, which is shown as 2,6 MB.
  EXPECT_NE(detalle.find(" de 2,6 MB"), std::string::npos) << detalle;
  EXPECT_EQ(detalle.find("/s"), std::string::npos) << detalle;
  EXPECT_EQ(detalle.find("quedan"), std::string::npos) << detalle;
  EXPECT_EQ(texto(l->vista().b_jugar->texto()), "CONTINUAR");
  EXPECT_TRUE((l->sesion().flujo().fase() == Fase::en_pausa));
  // The stall must be lifted before CONTINUAR, or the resumed download would meet it again.
  servidor.limpia_fallos();
  clic(l->vista().b_jugar);
  // CONTINUAR checks the disk first and remembers, with this flag, that a download should follow.
  // It is read before the clock moves, while that check is still pending, and must be down again
  // once the download it asked for has started, as the line after the wait confirms.
  EXPECT_TRUE(l->sesion().flujo().descarga_tras_comprobar());
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  EXPECT_FALSE(l->sesion().flujo().descarga_tras_comprobar());
  EXPECT_EQ(lee(juego / "_retail_/Data/grande.bin"), lee(tienda / "files/_retail_/Data/grande.bin"));
}

TEST_F(Lanzador_, PocoEspacioPregunta) {
  // The two amounts stand on either side of the margin kept over the 10,0 GB to download: 11,9 GB
  // free brings up the question and 12,1 GB does not.
  const std::pair<std::int64_t, bool> casos[] = {{11900000000, true}, {12100000000, false}};
  // The entry is in the manifest alone, with no file behind it in the store. The sizes can then be
  // huge at no cost, and the download that finally starts ends in the error expected at the end.
  manifest["files"].push_back(Json{{"path", "enorme.bin"}, {"size", 10000000000LL}, {"md5", "x"}});
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 1 archivo(s), 10,0 GB", 0) == 0; })) << estado_txt();
  for (auto [libre, pregunta] : casos) {
    ent.libre = libre;
    std::size_t antes = v.dialogos().size();
    v.respuestas_pregunta.push_back(false);
    clic(l->vista().b_jugar);
    EXPECT_EQ(v.dialogos().size() - antes, pregunta ? 1u : 0u) << libre;
    if (pregunta) {
      EXPECT_EQ(v.dialogos().back().titulo, "Poco espacio");
      EXPECT_EQ(v.dialogos().back().texto,
                "Hacen falta 10,0 GB y en el disco quedan 11,9 GB.\n\n\xC2\xBFSeguir de todos modos?");
      EXPECT_FALSE(l->sesion().ocupado()) << "answered no: nothing changes";
    } else {
      EXPECT_TRUE(l->sesion().ocupado());
    }
    // With enough space nothing is asked and the queued answer stays unused, so it is dropped
    // here.
    v.respuestas_pregunta.clear();
  }
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Error: no se pudo descargar enorme.bin", 0) == 0; }))
      << estado_txt();
}

TEST_F(Lanzador_, ErrorDeDescargaYSinEspacioLegible) {
  publica("a.bin", "contenido");
  servidor.responde_estado("files/a.bin", 404);
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 1", 0) == 0; })) << estado_txt();
  ent.libre = std::nullopt;
  clic(l->vista().b_jugar);
  // The free space is read while the click is handled, before a job starts. The error is therefore
  // there without waiting, and the session is not busy.
  EXPECT_EQ(estado_txt().rfind("Error: no se pudo leer el espacio libre", 0), 0u) << estado_txt();
  EXPECT_EQ(color(l->vista().t_estado), "#d0604a");
  EXPECT_FALSE(l->sesion().ocupado());
  ent.libre = std::int64_t{1} << 50;
  clic(l->vista().b_jugar);
  // With the space readable again the same button gets as far as the download, which now fails on
  // the store's 404. The flow stops in `en_pausa`, from which the button can try again.
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Error: no se pudo descargar a.bin"; })) << estado_txt();
  EXPECT_EQ(texto(l->vista().t_detalle), "Pulsa el boton para reintentar");
  EXPECT_TRUE((l->sesion().flujo().fase() == Fase::en_pausa));
  EXPECT_NE(log_txt().find("ERROR: no se pudo descargar a.bin"), std::string::npos);
}

// A job the system has no thread for fails like any job: said, logged, and the
// button tries again.
TEST_F(Lanzador_, SinHiloParaUnTrabajoSeDiceYSeReintenta) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4 archivo(s)", 0) == 0; })) << estado_txt();
  {
    // Threads are refused for as long as this object lives. The block ends before the second
    // click, which needs a thread to succeed. Where the system offers no way to refuse them, the
    // test is skipped.
    SinHilosNuevos sin_hilos;
    if (!sin_hilos.hecho()) GTEST_SKIP() << "no way to refuse threads here";
    clic(l->vista().b_jugar);
    ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); })) << estado_txt();
  }
  EXPECT_EQ(estado_txt().rfind("Error: no se pudo iniciar un hilo: recursos del sistema agotados", 0), 0u)
      << estado_txt();
  EXPECT_NE(log_txt().find("ERROR: no se pudo iniciar un hilo: recursos del sistema agotados"), std::string::npos);
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
}

TEST_F(Lanzador_, DesatendidoInstalaYTerminaConCero) {
  cliente_basico();
  arranca({"--auto", "--dir", juego.ruta().string()});
  // `EntornoPrueba::termina` records the code instead of ending the process, so a value here means
  // that the launcher has asked to finish.
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  EXPECT_EQ(*ent.codigo, 0);
  EXPECT_FALSE(v.existe());
  EXPECT_NE(log_txt().find("--auto: fin con codigo 0"), std::string::npos);
  EXPECT_TRUE(ent.accesos.empty()) << "no shortcuts in unattended runs";
}

// A file whose chunks all match but whose whole digest does not, with no hash
// cache that could vouch for it: every download "succeeds" and every check after
// it still finds the file wrong.
TEST_F(Lanzador_, DescargasQueNuncaVerificanSeAcabanTrasDosRepeticiones) {
  publica("_retail_/Wow.exe", "MZ juego");
  publica("_retail_/Data/data.000", bytes_azar(200000, 3), 65536);
  const fs::path data = juego / "_retail_" / "Data" / "data.000";
  arranca({"--auto", "--dir", juego.ruta().string()});
  // A scanner takes the file away each time it lands, before the check that
  // follows the download sees it. The window's timers only run when this thread
  // moves them: once a download has started they stand still until its end has
  // been posted, and the file goes before the pump hears of it.
  auto descargas_empezadas = [&] {
    // Each download writes one line with this prefix when it starts. The colon matters: the line
    // that reports the end, "descarga terminada", has none and is not counted.
    const std::string registro = log_txt();
    std::size_t n = 0;
    for (std::size_t i = registro.find("descarga: "); i != std::string::npos; i = registro.find("descarga: ", i + 1)) ++n;
    return n;
  };
  // The turns are the first download and its two repetitions. Each waits for one more start in the
  // log than the turn before, so the file is removed once per download.
  for (std::size_t vez = 0; vez < 3; ++vez) {
    ASSERT_TRUE(hasta([&] { return descargas_empezadas() > vez; }, std::chrono::seconds(30)))
        << vez << " " << estado_txt() << log_txt();
    // This waits with `espera_hasta` and not `hasta`, because the latter would move the clock and
    // let the pump handle the end of the download. The events are taken out of the queue to look
    // for that end, the file is deleted if it is there, and they all go back in the order they
    // came for the pump to handle later.
    ASSERT_TRUE(espera_hasta([&] {
      std::deque<Evento> pendientes = l->sesion().eventos().toma_todos();
      const bool descargado = std::any_of(pendientes.begin(), pendientes.end(),
                                          [](const Evento& e) { return std::holds_alternative<ev::Descargado>(e); });
      if (descargado) fs::remove(data);
      for (Evento& e : pendientes) l->sesion().eventos().pon(std::move(e));
      return descargado;
    }, std::chrono::seconds(30))) << vez << " " << estado_txt() << log_txt();
  }
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); }, std::chrono::seconds(30))) << estado_txt() << log_txt();
  // An unattended run that cannot complete the install ends with 2. The status gives the count of
  // files left, and the detail line names the one.
  EXPECT_EQ(*ent.codigo, 2);
  EXPECT_EQ(estado_txt(), "No se pudo completar la instalación: 1 archivo(s) siguen sin verificar");
  EXPECT_EQ(texto(l->vista().t_detalle), "Sin verificar: _retail_/Data/data.000");
  const std::string registro = log_txt();
  EXPECT_NE(registro.find("No se pudo completar la instalación: 1 archivo(s) siguen sin verificar (el primero: "
                          "_retail_/Data/data.000)"),
            std::string::npos)
      << registro;
  std::size_t descargas = 0;
  for (std::size_t i = registro.find("descarga: "); i != std::string::npos; i = registro.find("descarga: ", i + 1)) {
    ++descargas;
  }
  EXPECT_EQ(descargas, 3u) << "the first download and two more";
}

// Every chunk proves good, yet the manifest's digest of the whole file is another:
// nothing may be certified, and the run says why.
TEST_F(Lanzador_, TrozosBuenosConOtroMd5DelArchivoNoSeCertifican) {
  publica("_retail_/Wow.exe", "MZ juego");
  publica("_retail_/Data/data.000", bytes_azar(200000, 3), 65536);
  // `publica` worked out both the digests of the chunks and that of the whole file. Replacing the
  // latter in the second entry, data.000, leaves its chunks valid, so the two disagree about the
  // same bytes.
  manifest["files"][1]["md5"] = md5_hex("otra cosa");
  arranca({"--auto", "--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); }, std::chrono::seconds(30))) << estado_txt() << log_txt();
  EXPECT_EQ(*ent.codigo, 2);
  EXPECT_EQ(estado_txt().rfind("Error: no se pudo descargar _retail_/Data/data.000", 0), 0u) << estado_txt();
  // The file must not appear under its final name, nor in the cache of digests, where a later
  // quick check could take it as good.
  EXPECT_FALSE(fs::exists(juego / "_retail_" / "Data" / "data.000"));
  EXPECT_EQ(lee(juego / ".tvh" / "hashes.json").find("data.000"), std::string::npos);
}

TEST_F(Lanzador_, DesatendidoSinCarpetaLaPideYSinManifestTerminaConTres) {
  cliente_basico();
  // Queued before the start because, with `--auto` and no `--dir`, the launcher opens the dialog
  // by itself, with no click to wait for.
  v.respuestas_carpeta.push_back((juego / "x").string());
  arranca({"--auto"});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  EXPECT_EQ(*ent.codigo, 0);

  // The other two runs have their own window, settings folder and environment, so that the folder
  // saved by the first run and its exit code cannot be mistaken for theirs.
  VentanaFalsa otra;
  CarpetaTemporal otra_config;
  EntornoPrueba e2(otra_config.ruta());
  Lanzador x(otra, args_cli({"--auto", "--manifest", servidor.url("no-existe.json")}), e2);
  ASSERT_TRUE(espera_hasta([&] {
    otra.avanza(50);
    return e2.codigo.has_value();
  }));
  // Code 3 is for a manifest that could not be fetched, unlike the 2 of an install that could not
  // be done.
  EXPECT_EQ(*e2.codigo, 3);
  EXPECT_EQ(otra.item(x.vista().t_estado).texto, "No se puede contactar con el servidor de descargas");
  EXPECT_EQ(otra.item(x.vista().t_detalle).texto.rfind("HTTP 404", 0), 0u);
  // Ten minutes pass on the window's clock, time for a pending retry to fire. The single request
  // in the store shows that none was set.
  otra.avanza(600000);
  EXPECT_EQ(servidor.peticiones_de("no-existe.json").size(), 1u) << "no retries without a window";

  // The folder dialog cancelled: nothing to install into, and nothing else would
  // end the run.
  VentanaFalsa tercera;
  CarpetaTemporal tercera_config;
  EntornoPrueba e3(tercera_config.ruta());
  Lanzador y(tercera, args_cli({"--auto", "--manifest", url_manifest()}), e3);
  ASSERT_TRUE(espera_hasta([&] {
    tercera.avanza(50);
    return e3.codigo.has_value();
  }));
  EXPECT_EQ(*e3.codigo, 2);
  EXPECT_EQ(tercera.dialogos().size(), 1u);
  EXPECT_NE(lee(tercera_config / "launcher.log").find("--auto: no se eligió carpeta de instalación"),
            std::string::npos);
}

TEST_F(Lanzador_, SinConexionConJuegoInstaladoSeJuegaConLoQueHay) {
  escribe(juego / "_retail_/Wow.exe", "MZ");
  escribe(juego / "_retail_/Burralis Game Launcher.exe", "MZ");
  ent.argv = {"--manifest", servidor.url("no-existe.json"), "--dir", juego.ruta().string()};
  l = std::make_unique<Lanzador>(v, args_cli(ent.argv), ent);
  // Asserted before the clock moves: the game and the connector found on disk are enough to enable
  // JUGAR, and the later failure to reach the store must not take it away. REPARAR stays off, as
  // it has no manifest to check against.
  EXPECT_TRUE(l->vista().b_jugar->activo()) << "installed: playable before any manifest";
  ASSERT_TRUE(hasta([&] { return l->vista().t_estado && estado_txt().rfind("Sin conexión", 0) == 0; })) << estado_txt();
  EXPECT_EQ(estado_txt(), "Sin conexión: se juega con lo instalado");
  EXPECT_EQ(color(l->vista().t_estado), "#8d8778");
  EXPECT_TRUE(l->vista().b_jugar->activo());
  EXPECT_FALSE(l->vista().b_reparar->activo());
}

TEST_F(Lanzador_, ReparacionConDanoYFlagsDeReanudacion) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0; })) << estado_txt();
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  // Damage one chunk behind the cache's back: same size, same time.
  fs::path dato = juego / "_retail_/Data/data.000";
  // The time is put back after the write because a quick check trusts the cache for a file whose
  // size and time have not changed. The damage is then visible to a full check alone, the one that
  // REPARAR runs.
  auto t = fs::last_write_time(dato);
  std::string s = lee(dato);
  // Flipping one bit keeps the size. Byte 70000 falls in the second chunk, 65536 to 131071, which
  // is the exact range that the repair must ask for at the end.
  s[70000] ^= 1;
  escribe(dato, s);
  fs::last_write_time(dato, t);
  // Forgets the requests of the install, so that the count at the end covers just the repair.
  servidor.olvida_peticiones();
  clic(l->vista().b_reparar);
  EXPECT_EQ(estado_txt(), "Verificando todos los archivos...");
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Hay que reparar 1 archivo(s), ", 0) == 0; })) << estado_txt();
  // The status gives the size of the whole damaged file, and the detail line below it what will
  // really travel.
  EXPECT_EQ(estado_txt(), "Hay que reparar 1 archivo(s), 300,0 KB");
  // One 64 KiB chunk will travel, and the player is told so.
  const std::string un_trozo =
      "Pulsa ACTUALIZAR: se descargarán como mucho 65,5 KB; lo demás ya está en el disco";
  EXPECT_EQ(texto(l->vista().t_detalle), un_trozo);
  EXPECT_EQ(texto(l->vista().b_jugar->texto()), "ACTUALIZAR");
  // The next start's check knows it from the chunks the repair's pass recorded.
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Actualizacion: 1 archivo(s), ", 0) == 0; })) << estado_txt();
  EXPECT_EQ(texto(l->vista().t_detalle), un_trozo);
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  auto pet = servidor.peticiones_de("files/_retail_/Data/data.000");
  ASSERT_EQ(pet.size(), 1u);
  EXPECT_EQ(pet[0].range, "bytes=65536-131071");
}

// A disk that returns read errors: the files it could not read are fetched again,
// and the window says so once per start, however many files and passes.
TEST_F(Lanzador_, ErroresDeLecturaDelDiscoSeDicenUnaVez) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0; })) << estado_txt();
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  auto avisos = [&] {
    const std::string r = log_txt();
    std::size_t n = 0;
    for (std::size_t p = r.find("aviso al jugador: el disco devolvió errores de lectura"); p != std::string::npos;
         p = r.find("aviso al jugador: el disco devolvió errores de lectura", p + 1)) {
      ++n;
    }
    return n;
  };
  {
    // Reads of these two files fail until the block ends, each with a different code. A file that
    // cannot be read counts as one to repair, so both passes report 2 even though the contents on
    // disk are intact.
    DiscoQueFalla disco;
    disco.falla(OpFichero::lee, juego / "_retail_/Data/data.000", codigos_disco().lectura);
    disco.falla(OpFichero::lee, juego / "_retail_/Wow.exe", codigos_disco().lectura_otra);
    for (int pasada = 0; pasada < 2; ++pasada) {
      clic(l->vista().b_reparar);
      ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Hay que reparar 2 archivo(s), ", 0) == 0; })) << estado_txt();
    }
  }
  // Two files in two passes make four failed reads and still a single notice to the player. The
  // log, by contrast, names each file.
  EXPECT_EQ(avisos(), 1u);
  const std::string r = log_txt();
  EXPECT_NE(r.find("_retail_/Data/data.000: el disco devolvió un error de lectura"), std::string::npos);
  EXPECT_NE(r.find("_retail_/Wow.exe: el disco devolvió un error de lectura"), std::string::npos);
  // The failing disk is gone by now, so the files fetched again can be verified and the install
  // ends ready.
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  EXPECT_EQ(lee(juego / "_retail_/Data/data.000"), lee(tienda / "files/_retail_/Data/data.000"));
}

TEST_F(Lanzador_, ElAvisoDeErroresDeLecturaVaEnLaLineaDeEstado) {
  arranca();
  // The event is handed straight to the session instead of through the queue, so the status line
  // can be read at once.
  l->sesion().atiende(ev::ErrorLectura{"_retail_/Data/data.000"});
  EXPECT_EQ(estado_txt(), "El disco devolvió errores de lectura: se vuelven a descargar los archivos dañados");
  EXPECT_EQ(color(l->vista().t_estado), std::string(ROJO));
}

// What the player kept where the client now puts a file is put aside, and the
// window says where it went, also once the install is ready (the progress takes
// the detail line back meanwhile).
TEST_F(Lanzador_, LoApartadoSeDiceEnLaLineaDeDetalle) {
  cliente_basico();
  // The player has a folder with the very name that the client uses for a file, `ñ.txt`, with a
  // picture inside. The file cannot be put there until the folder is out of the way.
  escribe(juego / ruta_de_utf8("_retail_/Interface/Mi Carpeta/\xC3\xB1.txt/captura.jpg"), "foto");
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Actualizacion: 4", 0) == 0 ||
                                 estado_txt().rfind("Instalar: 4", 0) == 0; }))
      << estado_txt();
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  const std::string d = texto(l->vista().t_detalle);
  EXPECT_EQ(d.rfind("Se apartó '_retail_/Interface/Mi Carpeta/\xC3\xB1.txt' a .tvh/apartado/", 0), 0u) << d;
  std::vector<fs::path> aparte;
  for (const auto& e : fs::directory_iterator(juego / ".tvh" / "apartado")) aparte.push_back(e.path());
  // There is a single entry in `apartado`, and below it the original relative path is kept, so the
  // player can tell where each thing came from.
  ASSERT_EQ(aparte.size(), 1u);
  EXPECT_EQ(lee(aparte[0] / ruta_de_utf8("_retail_/Interface/Mi Carpeta/\xC3\xB1.txt/captura.jpg")), "foto");
  EXPECT_NE(log_txt().find("se aparta '_retail_/Interface/Mi Carpeta/\xC3\xB1.txt' a .tvh/apartado/"),
            std::string::npos);
}

TEST_F(Lanzador_, EleccionDeCarpeta) {
  arranca();
  ASSERT_TRUE(hasta([&] { return l->sesion().manifest() != nullptr && !l->sesion().ocupado(); }));
  fs::create_directories(juego / "vacia");
  escribe(juego / "llena" / "foto.jpg", "x");
  escribe(juego / "cliente" / "_retail_" / "Wow.exe", "x");
  escribe(juego / "Torvenhold" / "algo", "x");
  // A folder is used as it is when it is empty, does not exist yet, already holds the client or is
  // itself called like the game in any mix of case. One with other contents gets a TORVENHOLD
  // folder inside, so the client does not mix with the player's files.
  const std::pair<fs::path, fs::path> casos[] = {
      {juego / "vacia", juego / "vacia"},
      {juego / "no-existe", juego / "no-existe"},
      {juego / "llena", juego / "llena" / "TORVENHOLD"},
      {juego / "cliente", juego / "cliente"},
      {juego / "Torvenhold", juego / "Torvenhold"},
  };
  for (const auto& [elegida, esperada] : casos) {
    v.respuestas_carpeta.push_back(elegida.string());
    EXPECT_TRUE(l->sesion().usa_carpeta(true));
    EXPECT_EQ(l->sesion().raiz(), esperada);
    EXPECT_EQ(texto(l->vista().t_carpeta), "Carpeta del juego: " + esperada.string());
  }
  // The script has no answers left, which the window takes as a cancelled dialog. The folder
  // chosen before stays and is the one the dialog opened at.
  EXPECT_FALSE(l->sesion().usa_carpeta()) << "cancelled";
  EXPECT_EQ(v.dialogos().back().texto, (juego / "Torvenhold").string()) << "opens at the current folder";
  EXPECT_NE(log_txt().find("carpeta: " + (juego / "llena" / "TORVENHOLD").string()), std::string::npos);
}

TEST_F(Lanzador_, PropuestaDeUnidad) {
  // Stands in for the free space of each drive, looked up by the first letter of the path. A
  // letter that is not in the map has no reading, like a drive that is not there.
  auto libre = [](std::map<char, std::int64_t> m) {
    return [m](const fs::path& u) -> std::optional<std::int64_t> {
      auto it = m.find(u.string()[0]);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  // The drive with the most space wins, and on a tie the first letter. A and B are passed over
  // however much they have, and with no drive left the proposal falls back to the personal folder.
  EXPECT_EQ(unidad_con_mas_sitio(libre({{'C', 50}, {'E', 200}}), "/home/x"), fs::path("E:\\TORVENHOLD"));
  EXPECT_EQ(unidad_con_mas_sitio(libre({{'C', 7}, {'D', 7}}), "/home/x"), fs::path("C:\\TORVENHOLD"));
  EXPECT_EQ(unidad_con_mas_sitio(libre({{'A', 900}, {'B', 900}}), "/home/x"), fs::path("/home/x/TORVENHOLD"));
  EXPECT_EQ(unidad_con_mas_sitio(libre({}), "/home/x"), fs::path("/home/x/TORVENHOLD"));
}

TEST_F(Lanzador_, ServidorYFalloDeUnManejador) {
  arranca({"--dir", juego.ruta().string()});
  // The manifest's own handling must be over, or it would repaint the status later.
  ASSERT_TRUE(hasta([&] { return l->sesion().manifest() != nullptr && !l->sesion().ocupado(); }));
  ASSERT_TRUE(hasta([&] { return texto(l->vista().t_srv) == "Servidor: EN LINEA"; }));
  EXPECT_EQ(color(l->vista().t_srv), "#7bc47f");
  ent.servidor_en_linea = false;
  // The probe repeats on a timer of the window, and moving the clock by 30 seconds makes it run
  // again with the server now down.
  v.avanza(30000);
  ASSERT_TRUE(hasta([&] { return texto(l->vista().t_srv) == "Servidor: sin respuesta"; }));
  EXPECT_EQ(color(l->vista().t_srv), "#d0604a");
  // A handler that fails (an entry the manifest does not have) is logged and the
  // pump keeps going.
  comprobacion_retenida();
  // The flow has to be in `comprobando` for this result to be taken at all, which is why the check
  // is held. Index 4000000000 is far beyond the entries of the manifest, so the handler fails on
  // it.
  l->sesion().eventos().pon(ev::Comprobado{{4000000000u}, true});
  // Posted behind the event that fails: the server line can change only if the pump went on to the
  // next one.
  l->sesion().eventos().pon(ev::Servidor{true, "h"});
  ASSERT_TRUE(hasta([&] { return texto(l->vista().t_srv) == "Servidor: EN LINEA"; }));
  EXPECT_NE(log_txt().find("evento comprobado: "), std::string::npos);
  EXPECT_EQ(estado_txt().rfind("Error: ", 0), 0u) << estado_txt();
  ent.retiene_trabajos(false);
}

TEST_F(Lanzador_, ManifestConEntradaMalaTerminaElDesatendidoConDos) {
  // The size is text where a number is needed. The manifest does arrive, so this fails while it is
  // being handled and the run ends with 2, not with the 3 of an unreachable store.
  manifest["files"].push_back(Json{{"path", "a"}, {"size", "muchos"}, {"md5", "x"}});
  arranca({"--auto"});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  EXPECT_EQ(*ent.codigo, 2);
  EXPECT_NE(log_txt().find("evento manifest: valor no valido para 'size' en el manifest: \"muchos\""),
            std::string::npos)
      << log_txt();
}

TEST_F(Lanzador_, ServidorSegunPrecedencia) {
  manifest["server_host"] = "del.manifest";
  arranca();
  ASSERT_TRUE(hasta([&] { return l->sesion().manifest() != nullptr; }));
  EXPECT_EQ(l->sesion().server_host(), "del.manifest");
  l->sesion().ajustes().pon_servidor("del.ajuste");
  EXPECT_EQ(l->sesion().server_host(), "del.ajuste");
  // An empty setting counts as none, so the manifest's host is back in use.
  l->sesion().ajustes().pon_servidor("");
  EXPECT_EQ(l->sesion().server_host(), "del.manifest");
  {
    // Before its manifest arrives, a new run has only the built-in address.
    VentanaFalsa otra;
    Lanzador x(otra, args_cli({"--manifest", url_manifest()}), ent);
    EXPECT_EQ(x.sesion().server_host(), std::string(SERVER_HOST));
  }
  VentanaFalsa otra;
  // The host given on the command line is in force from construction, with no manifest needed.
  Lanzador x(otra, args_cli({"--server", "de.la.orden", "--manifest", url_manifest()}), ent);
  EXPECT_EQ(x.sesion().server_host(), "de.la.orden");
}

}  // namespace
}  // namespace tvh::prueba

namespace tvh::prueba {
namespace {

TEST_F(LanzadorPrueba, LaBanderaDeDescargaSobreviveAUnaComprobacionVacia) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0; })) << estado_txt();
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  // A failed job: the main button verifies and would then download.
  trabajo_fallido();
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); }));
  EXPECT_EQ(estado_txt(), "Listo para jugar");
  EXPECT_TRUE(l->sesion().flujo().descarga_tras_comprobar()) << "nothing was missing: the flag waits";
  // A repair that finds damage now downloads without a click.
  fs::path f = juego / "_retail_/Wow.exe";
  auto t = fs::last_write_time(f);
  // Same length and, after the next line, same time as the good file, so that the full check of
  // REPARAR is the one to find the difference.
  escribe(f, "MZ juegO");
  fs::last_write_time(f, t);
  clic(l->vista().b_reparar);
  // This status is passed through on the way: the flag left up by the earlier check is spent here,
  // and the download starts on its own.
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Hay que reparar 1", 0) == 0; })) << estado_txt();
  EXPECT_FALSE(l->sesion().flujo().descarga_tras_comprobar());
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  EXPECT_EQ(lee(f), "MZ juego");
}

}  // namespace
}  // namespace tvh::prueba

namespace tvh::prueba {
namespace {

// Without a mouse: Tab and Shift+Tab over the enabled buttons in their drawn
// order, with a ring the player sees; Enter or Space presses the focused one, and
// Enter with none focused the main button.
TEST_F(LanzadorPrueba, TecladoMueveElFocoYPulsa) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0 && !l->sesion().ocupado(); })) << estado_txt();
  const auto& vi = l->vista();
  auto anillo = [&] { return v.item(vi.anillo); };
  EXPECT_FALSE(anillo().visible) << "no ring before a key";
  EXPECT_EQ(l->foco(), nullptr);
  // The pause button is hidden: Tab goes round the other three and the limit's line.
  const Boton* orden[] = {vi.b_jugar.get(), vi.b_carpeta.get(), vi.b_reparar.get(), vi.b_limite.get(),
                          vi.b_jugar.get()};
  for (const Boton* b : orden) {
    ASSERT_TRUE(v.pulsa_tecla(Tecla::tab));
    EXPECT_EQ(l->foco(), b);
    EXPECT_TRUE(anillo().visible);
    // The ring is drawn 4 units outside the button on each side, and moves with the focus.
    EXPECT_EQ(anillo().coords, (std::vector<double>{b->x1() - 4.0, b->y1() - 4.0, b->x2() + 4.0, b->y2() + 4.0}));
  }
  v.pulsa_tecla(Tecla::tab_atras);
  EXPECT_EQ(l->foco(), vi.b_limite.get());
  v.pulsa_tecla(Tecla::tab_atras);
  EXPECT_EQ(l->foco(), vi.b_reparar.get());
  v.pulsa_tecla(Tecla::tab_atras);
  EXPECT_EQ(l->foco(), vi.b_carpeta.get());
  // Space presses the focused button: CARPETA takes the command line's folder and
  // checks it; the disabled buttons lose the focus.
  v.pulsa_tecla(Tecla::espacio);
  EXPECT_EQ(l->sesion().flujo().fase(), Fase::comprobando);
  // Starting the check disables the button that had the focus. Were it to keep it, the next Space
  // or Enter would go to a button that does not answer.
  EXPECT_EQ(l->foco(), nullptr);
  EXPECT_FALSE(anillo().visible);
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); })) << estado_txt();
  // Enter on REPARAR starts a full check.
  for (int i = 0; i < 3; ++i) v.pulsa_tecla(Tecla::tab);
  ASSERT_EQ(l->foco(), vi.b_reparar.get());
  v.pulsa_tecla(Tecla::intro);
  EXPECT_EQ(l->sesion().flujo().fase(), Fase::comprobando);
  // While the job runs only PAUSAR and the limit are there to reach.
  v.pulsa_tecla(Tecla::tab);
  EXPECT_EQ(l->foco(), vi.b_pausa.get());
  v.pulsa_tecla(Tecla::tab);
  EXPECT_EQ(l->foco(), vi.b_limite.get());
  v.pulsa_tecla(Tecla::tab);
  EXPECT_EQ(l->foco(), vi.b_pausa.get());
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); })) << estado_txt();
  // Nothing has been downloaded yet, so the full check finds all four files missing and words it
  // as a repair.
  EXPECT_EQ(estado_txt().rfind("Hay que reparar 4", 0), 0u) << estado_txt();
  EXPECT_EQ(l->foco(), nullptr) << "hidden again";
  // Enter with no focus: the main button, as a click.
  v.pulsa_tecla(Tecla::intro);
  // The check has just said what is missing, so the main button goes directly to the download.
  EXPECT_EQ(l->sesion().flujo().fase(), Fase::descargando);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  // Space with no focus presses nothing.
  const std::size_t antes = v.dialogos().size();
  v.pulsa_tecla(Tecla::espacio);
  EXPECT_EQ(v.dialogos().size(), antes);
  EXPECT_TRUE(l->sesion().flujo().libre());
}

// The download speed limit from the window: a line under the bar's right end, in
// the buttons' gold, that the pointer or the keyboard moves to the next limit, at
// once in a download that runs, and kept for the next start.
TEST_F(LanzadorPrueba, LineaDelLimiteDeDescarga) {
  publica("_retail_/Data/grande.bin", bytes_azar(40 * 65536, 3), 65536);
  // The stalled file keeps the download running while the limit is changed from the keyboard
  // further down.
  servidor.estanca("files/_retail_/Data/grande.bin", 1, 40);
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 1 archivo(s)", 0) == 0; })) << estado_txt();
  const Boton& b = *l->vista().b_limite;
  EXPECT_EQ(texto(b.texto()), "Límite de descarga: sin límite");
  EXPECT_EQ(b.x2(), 702) << "ends where the bar ends";
  EXPECT_GT(b.x1(), l->vista().b_pausa->x2()) << "beside the buttons, never over them";
  // The label must fit its own box, measured in the font it is drawn with, because that box is
  // also what the pointer hits and the ring surrounds.
  EXPECT_LE(v.ancho_texto(texto(b.texto()), {"Palatino Linotype", 9, false}), b.x2() - b.x1());
  EXPECT_EQ(color(b.texto()), "#d9b45a");
  EXPECT_EQ(v.item(b.fondo()).relleno, "") << "a line: no body drawn";
  v.dispara(b.texto(), Suceso::entra);
  EXPECT_EQ(color(b.texto()), "#f3d98b");
  EXPECT_EQ(v.cursor_actual(), "hand2");
  v.dispara(b.texto(), Suceso::sale);

  // Every limit in turn, and back to none.
  const char* textos[] = {"1,0 MB/s", "2,0 MB/s", "5,0 MB/s", "10,0 MB/s", "20,0 MB/s", "sin límite"};
  for (std::size_t i = 0; i < std::size(textos); ++i) {
    clic(l->vista().b_limite);
    EXPECT_EQ(texto(b.texto()), std::string("Límite de descarga: ") + textos[i]);
    // The launcher starts with no limit, the first of the list, so click `i` lands on entry `i +
    // 1`, and the sixth goes round to no limit again.
    EXPECT_EQ(l->sesion().limite_descarga().kib(), Lanzador::kLimites[(i + 1) % std::size(Lanzador::kLimites)]);
    EXPECT_EQ(b.x2(), 702);
  }
  // While a download runs, from the keyboard: the running download's limit moves.
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return l->sesion().flujo().fase() == Fase::descargando && l->sesion().puede(Orden::pausar); }));
  while (l->foco() != &b) ASSERT_TRUE(v.pulsa_tecla(Tecla::tab));
  EXPECT_EQ(v.item(l->vista().anillo).coords,
            (std::vector<double>{b.x1() - 4.0, b.y1() - 4.0, b.x2() + 4.0, b.y2() + 4.0}));
  // Space and Enter each press the focused line once: from no limit to 1,0 MB/s and then to 2,0.
  // The limit is kept in KiB, and 1953 x 1024 = 1999872 bytes, shown as 2,0 MB/s.
  v.pulsa_tecla(Tecla::espacio);
  v.pulsa_tecla(Tecla::intro);
  EXPECT_EQ(l->sesion().limite_descarga().kib(), 1953);
  EXPECT_EQ(texto(b.texto()), "Límite de descarga: 2,0 MB/s");
  EXPECT_EQ(Json::parse(lee(config / "launcher_config.json"))["limite_descarga_kib"], 1953);
  EXPECT_NE(log_txt().find("límite de descarga: 1953 KiB/s"), std::string::npos);
  // The download is paused and waited for, so that no job is running when the next start replaces
  // the launcher.
  l->sesion().pausar();
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); })) << estado_txt();
  // The next start: the same limit, a value of the settings between two goes up.
  arranca({"--dir", juego.ruta().string()});
  // Read through `l` again and not through `b`, which referred to a button of the launcher that
  // `arranca` has just destroyed.
  EXPECT_EQ(texto(l->vista().b_limite->texto()), "Límite de descarga: 2,0 MB/s");
  EXPECT_EQ(l->sesion().limite_descarga().kib(), 1953);
  // The next limit is the first one greater than the value given: 4096 lies between 1953 and 4883,
  // so it gives 4883. From the highest, 19531, or from anything above it, the turn goes back to 0,
  // no limit.
  EXPECT_EQ(Lanzador::limite_siguiente(4096), 4883);
  EXPECT_EQ(Lanzador::limite_siguiente(19531), 0);
  EXPECT_EQ(Lanzador::limite_siguiente(1 << 30), 0);
}

}  // namespace
}  // namespace tvh::prueba
