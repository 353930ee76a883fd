// What a player's Windows brings that a clean test folder does not: a folder that
// cannot be written or is treated specially, paths too long for the window, the
// game still running, a computer that would go to sleep.
#include <gtest/gtest.h>

#include "tests/ui/lanzador_fixture.h"

namespace tvh::prueba {
namespace {

using Salvaguardas = LanzadorPrueba;

bool cfg_tiene_carpeta(const CarpetaTemporal& config) {
  try {
    return Json::parse(lee(config / "launcher_config.json")).contains("install_dir");
  } catch (...) {
    return false;
  }
}

TEST_F(Salvaguardas, CarpetaSinEscrituraOLargaDeMasNoSeGuarda) {
  arranca();
  ASSERT_TRUE(hasta([&] { return l->sesion().manifest() != nullptr && !l->sesion().ocupado(); }));
  const fs::path protegida = juego / "protegida";
  ent.sin_escritura[protegida.string()] =
      "no se pudo crear la carpeta '" + protegida.string() + "': permiso denegado (Access denied, código 5)";
  v.respuestas_carpeta.push_back(protegida.string());
  EXPECT_FALSE(l->sesion().usa_carpeta());
  EXPECT_FALSE(l->sesion().raiz().has_value());
  EXPECT_FALSE(cfg_tiene_carpeta(config));
  EXPECT_EQ(estado_txt(), "No se puede usar esa carpeta: permiso denegado (Access denied, código 5)");
  EXPECT_EQ(color(l->vista().t_estado), "#d0604a");
  EXPECT_NE(log_txt().find("carpeta rechazada: " + protegida.string() + ": no se pudo crear la carpeta"),
            std::string::npos)
      << log_txt();

  // Past what the command processor that starts the game can take: refused before
  // anything is written there.
  fs::path larga = juego.ruta();
  while (larga.string().size() < 300) larga /= "carpeta-con-un-nombre-largo";
  v.respuestas_carpeta.push_back(larga.string());
  ent.probadas.clear();
  EXPECT_FALSE(l->sesion().usa_carpeta());
  EXPECT_TRUE(ent.probadas.empty());
  EXPECT_FALSE(fs::exists(larga));
  EXPECT_NE(log_txt().find("tiene " + std::to_string(larga.string().size()) + " caracteres y el juego admite 223"),
            std::string::npos)
      << log_txt();
  // The cause and the limit on the status line, the folder on the detail line:
  // both fit their places.
  EXPECT_EQ(estado_txt(), "No se puede usar esa carpeta: tiene " + std::to_string(larga.string().size()) +
                              " caracteres y el juego admite 223");
  const std::string detalle = texto(l->vista().t_detalle);
  EXPECT_EQ(detalle.rfind("Carpeta rechazada: '" + juego.ruta().string().substr(0, 4), 0), 0u) << detalle;
  EXPECT_NE(detalle.find("carpeta-con-un-nombre-largo' \xC2\xB7 elige otra con el bot\xC3\xB3n CARPETA"),
            std::string::npos)
      << detalle;
  EXPECT_LE(v.ancho_texto(estado_txt(), {"Palatino Linotype", 14, true}), 740 - 16 - 36);
  EXPECT_LE(v.ancho_texto(detalle, {"Palatino Linotype", 10, false}), 740 - 16 - 36);

  // A folder that can be written is kept, and nothing of the probe stays there.
  v.respuestas_carpeta.push_back((juego / "buena").string());
  EXPECT_TRUE(l->sesion().usa_carpeta());
  EXPECT_EQ(l->sesion().raiz(), juego / "buena");
  EXPECT_FALSE(fs::exists(juego / "buena")) << "made for the probe, then taken away: the download makes it";
}

TEST_F(Salvaguardas, DirQueNoSePuedeUsarTerminaElDesatendidoConDos) {
  const fs::path protegida = juego / "protegida";
  ent.sin_escritura[protegida.string()] = "permiso denegado";
  arranca({"--auto", "--dir", protegida.string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  EXPECT_EQ(*ent.codigo, 2);
  EXPECT_FALSE(cfg_tiene_carpeta(config));
  EXPECT_NE(log_txt().find("carpeta rechazada: "), std::string::npos) << log_txt();

  // With a player: said where the flow waits for a folder, and the dialog takes
  // the command line's place.
  arranca({"--dir", protegida.string()});
  ASSERT_TRUE(hasta([&] { return l->sesion().manifest() != nullptr && !l->sesion().ocupado(); }));
  EXPECT_EQ(estado_txt(), "No se puede usar esa carpeta: permiso denegado") << estado_txt();
  // The detail line tells what to do with that folder, not what a download would be.
  EXPECT_EQ(texto(l->vista().t_detalle),
            "Carpeta rechazada: '" + protegida.string() + "' \xC2\xB7 elige otra con el bot\xC3\xB3n CARPETA");
  v.respuestas_carpeta.push_back((juego / "otra").string());
  EXPECT_TRUE(l->sesion().usa_carpeta(true));
  EXPECT_EQ(l->sesion().raiz(), juego / "otra");
}

TEST_F(Salvaguardas, ArchivosDeProgramaYOneDrivePreguntanAntes) {
  ent.entorno["ProgramFiles"] = (juego / "Program Files").string();
  ent.entorno["ONEDRIVE"] = (juego / "OneDrive").string();
  arranca();
  ASSERT_TRUE(hasta([&] { return l->sesion().manifest() != nullptr && !l->sesion().ocupado(); }));
  struct Caso {
    fs::path carpeta;
    const char* en_la_pregunta;
    bool respuesta;
  };
  const Caso casos[] = {
      {juego / "Program Files" / "TORVENHOLD", "dentro de Archivos de programa", false},
      {juego / "OneDrive", "dentro de OneDrive", false},
      {juego / "OneDrive" / "Juegos" / "TORVENHOLD", "dentro de OneDrive", true},
  };
  for (const Caso& c : casos) {
    const std::size_t antes = v.dialogos().size();
    v.respuestas_carpeta.push_back(c.carpeta.string());
    v.respuestas_pregunta.push_back(c.respuesta);
    EXPECT_EQ(l->sesion().usa_carpeta(true), c.respuesta) << c.carpeta;
    ASSERT_EQ(v.dialogos().size(), antes + 2) << c.carpeta;
    EXPECT_EQ(v.dialogos().back().titulo, "Carpeta del juego");
    EXPECT_NE(v.dialogos().back().texto.find(c.en_la_pregunta), std::string::npos) << v.dialogos().back().texto;
    EXPECT_EQ(l->sesion().raiz().has_value(), c.respuesta) << c.carpeta;
  }
  // Beside them, no question.
  const std::size_t antes = v.dialogos().size();
  v.respuestas_carpeta.push_back((juego / "Program Files (x86)").string());
  EXPECT_TRUE(l->sesion().usa_carpeta(true));
  EXPECT_EQ(v.dialogos().size(), antes + 1);

  // Unattended: logged, not asked.
  arranca({"--auto", "--dir", (juego / "OneDrive" / "TORVENHOLD").string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  EXPECT_EQ(*ent.codigo, 0);
  EXPECT_TRUE(v.dialogos().empty());
  EXPECT_NE(log_txt().find("carpeta: aviso: La carpeta " + (juego / "OneDrive" / "TORVENHOLD").string() +
                           " está dentro de OneDrive"),
            std::string::npos)
      << log_txt();
}

// A 300-character path in the folder line and in a failure: the start and the end
// of the path stay, the cause comes first, and every line fits its place.
TEST_F(Salvaguardas, TextosConUnaRutaDeTrescientosCaracteres) {
  std::string larga = "C:\\Juegos";
  for (int i = 0; larga.size() < 300; ++i) larga += "\\carpeta" + std::to_string(i);
  arranca();
  ASSERT_TRUE(hasta([&] { return l->sesion().manifest() != nullptr && !l->sesion().ocupado(); }));
  l->sesion().ajustes().pon_carpeta(ruta_de_utf8(larga));
  l->sesion().bombea();  // a way in: the screen is handed on
  const std::string carpeta = texto(l->vista().t_carpeta);
  EXPECT_EQ(carpeta.rfind("Carpeta del juego: C:\\Juegos\\\xE2\x80\xA6\\", 0), 0u) << carpeta;
  const std::string ultima = larga.substr(larga.rfind('\\'));
  EXPECT_EQ(carpeta.substr(carpeta.size() - ultima.size()), ultima) << carpeta;
  EXPECT_LE(v.ancho_texto(carpeta, {"Palatino Linotype", 9, false}), 1000 - 72);
  EXPECT_GT(v.ancho_texto(carpeta, {"Palatino Linotype", 9, false}), 1000 - 72 - 60) << "as much as fits";

  const std::string fallo = "no se pudo borrar '" + larga +
                            "\\data.001.part.json': en uso por otro programa (Sharing violation, código 32)";
  trabajo_fallido(fallo);
  const std::string linea = estado_txt();
  // The status line holds some 60 characters: the cause survives, the rest is cut.
  EXPECT_EQ(linea.rfind("Error: en uso por otro programa (Sharing violation", 0), 0u) << linea;
  EXPECT_LE(v.ancho_texto(linea, {"Palatino Linotype", 14, true}), 740 - 16 - 36) << linea;
  EXPECT_NE(log_txt().find("ERROR: " + fallo), std::string::npos) << "the log keeps it whole";
}

TEST_F(Salvaguardas, ConElJuegoAbiertoNiSeReparaNiSeActualiza) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0; })) << estado_txt();
  ent.wow = true;
  for (const std::unique_ptr<Boton>* b : {&l->vista().b_jugar, &l->vista().b_reparar}) {
    clic(*b);
    EXPECT_EQ(estado_txt(), "Cierra el juego antes de reparar o actualizar");
    EXPECT_FALSE(l->sesion().ocupado());
    EXPECT_FALSE(fs::exists(juego / "_retail_"));
  }
  EXPECT_NE(log_txt().find("el juego está abierto (Wow.exe)"), std::string::npos) << log_txt();
  ent.wow = false;
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();

  // Unattended: the stop ends the run.
  fs::remove_all(juego / "_retail_");
  ent.wow = true;
  arranca({"--auto", "--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  EXPECT_EQ(*ent.codigo, 2);
}

// Every check and download keeps the computer awake from its own thread, and lets
// it sleep again when it ends.
TEST_F(Salvaguardas, ElEquipoNoSeDuermeDuranteUnTrabajo) {
  cliente_basico();
  arranca({"--auto", "--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  l.reset();  // every job joined
  std::lock_guard<std::mutex> g(ent.m);
  ASSERT_EQ(ent.despiertos.size(), 6u) << "a check, the download and the check after it";
  for (std::size_t i = 0; i < ent.despiertos.size(); i += 2) {
    EXPECT_TRUE(ent.despiertos[i].first);
    EXPECT_FALSE(ent.despiertos[i + 1].first);
    EXPECT_EQ(ent.despiertos[i].second, ent.despiertos[i + 1].second) << "the same thread lets it go";
    EXPECT_NE(ent.despiertos[i].second, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace tvh::prueba
