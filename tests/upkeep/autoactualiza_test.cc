// The self-update's swap on a real folder: whatever step the process stops at, a
// build stands at the launcher's name, the next start clears what was left, and a
// running program's name is swapped from under it (on Windows too, under Wine).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ficheros.h"
#include "platform/md5.h"
#include "platform/servicios.h"
#include "tests/soporte/utiles.h"
#include "upkeep/autoactualiza.h"

namespace tvh::prueba {
namespace {

// Thrown by the hook: the process "dies" there, no handler of the swap runs.
struct Corte {};

fs::path con(const fs::path& p, const char* sufijo) {
  fs::path r = p;
  r += sufijo;
  return r;
}

struct Carpeta {
  CarpetaTemporal t;
  fs::path exe = t / "bin" / "TORVENHOLD-Launcher.exe";
  std::vector<std::string> log;
  FuncionLog anota = [this](const std::string& l) { log.push_back(l); };

  Carpeta() {
    escribe(exe, "build viejo");
    escribe(con(exe, ".new"), "build nuevo");
  }
  bool registra(const std::string& trozo) const {
    for (const std::string& l : log)
      if (l.find(trozo) != std::string::npos) return true;
    return false;
  }
};

TEST(Autoactualiza, CadaPasoDejaUnLanzadorEnSuNombre) {
  struct Caso {
    std::optional<PasoCambio> corte;  // none: the swap runs to its end
    const char* en_el_nombre;
  };
  const Caso casos[] = {
      {PasoCambio::anterior_guardado, "build viejo"},
      {PasoCambio::nuevo_en_su_sitio, "build nuevo"},
      {std::nullopt, "build nuevo"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.en_el_nombre + std::string(c.corte ? " (cortado)" : ""));
    Carpeta d;
    try {
      EXPECT_TRUE(pon_lanzador_nuevo(d.exe, con(d.exe, ".new"), d.anota, [&](PasoCambio p) {
        // Every step leaves the name holding a whole build.
        EXPECT_EQ(tipo_de(d.exe), Tipo::fichero);
        const std::string ahora = lee(d.exe);
        EXPECT_TRUE(ahora == "build viejo" || ahora == "build nuevo") << ahora;
        EXPECT_EQ(lee(con(d.exe, ".old")), "build viejo") << "the way back is there before the name changes";
        if (c.corte == p) throw Corte{};
      }));
    } catch (const Corte&) {
    }
    EXPECT_EQ(lee(d.exe), c.en_el_nombre);
    // The next start, whichever build it is, clears what the swap left.
    limpia_old(d.exe, d.anota);
    EXPECT_EQ(lee(d.exe), c.en_el_nombre);
    EXPECT_EQ(tipo_de(con(d.exe, ".old")), Tipo::nada);
    EXPECT_EQ(tipo_de(con(d.exe, ".new")), Tipo::nada);
    EXPECT_FALSE(d.registra("se quita")) << "plain leftovers go without a word";
  }
}

TEST(Autoactualiza, VolverAlAnteriorEsUnPasoYDaElDigestoDelQueFallo) {
  Carpeta d;
  ASSERT_TRUE(pon_lanzador_nuevo(d.exe, con(d.exe, ".new"), d.anota));
  EXPECT_EQ(vuelve_al_anterior(d.exe, d.anota), md5_hex("build nuevo"));
  EXPECT_EQ(lee(d.exe), "build viejo");
  EXPECT_EQ(tipo_de(con(d.exe, ".old")), Tipo::nada);
  EXPECT_EQ(tipo_de(con(d.exe, ".new")), Tipo::nada);
  // With nothing kept to go back to, the name keeps what it has.
  EXPECT_EQ(vuelve_al_anterior(d.exe, d.anota), md5_hex("build viejo"));
  EXPECT_EQ(lee(d.exe), "build viejo");
  EXPECT_TRUE(d.registra("autoupdate: no se pudo restaurar: no está "));
}

// The side names are the launcher's: a folder left at one (by hand, by a tool) is
// removed and logged, never a reason for every update to fail.
TEST(Autoactualiza, RestosDeOtraClaseSeQuitan) {
  Carpeta d;
  escribe(con(d.exe, ".old") / "dentro.txt", "x");
  ASSERT_TRUE(pon_lanzador_nuevo(d.exe, con(d.exe, ".new"), d.anota));
  EXPECT_EQ(lee(d.exe), "build nuevo");
  EXPECT_EQ(lee(con(d.exe, ".old")), "build viejo");
  EXPECT_TRUE(d.registra("es una carpeta"));

  escribe(con(d.exe, ".new") / "dentro.txt", "x");
  fs::remove(con(d.exe, ".old"));
  fs::create_directories(con(d.exe, ".old") / "hondo");
  d.log.clear();
  limpia_old(d.exe, d.anota);
  EXPECT_EQ(tipo_de(con(d.exe, ".old")), Tipo::nada);
  EXPECT_EQ(tipo_de(con(d.exe, ".new")), Tipo::nada);
  EXPECT_EQ(lee(d.exe), "build nuevo");
  EXPECT_TRUE(d.registra("es una carpeta"));
}

TEST(Autoactualiza, UnLanzadorQueFalloNoSeBajaOtraVez) {
  Carpeta d;
  const Json manifest{{"launcher", {{"md5", md5_hex("build nuevo")}, {"version", "2"}}}};
  EXPECT_TRUE(lanzador_nuevo(manifest, d.exe, d.anota).has_value());
  EXPECT_TRUE(lanzador_nuevo(manifest, d.exe, d.anota, false, md5_hex("otro build")).has_value());
  d.log.clear();
  std::string mayusculas = md5_hex("build nuevo");
  for (char& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(lanzador_nuevo(manifest, d.exe, d.anota, false, mayusculas).has_value());
  EXPECT_TRUE(d.registra("no arrancó la última vez")) << (d.log.empty() ? "" : d.log[0]);
}

// The name of a program that runs is swapped from under it and given back: what
// the system allows for a running image (Linux's rename; on Windows the name of
// a file mapped as an image, which keeps another name meanwhile).
TEST(Autoactualiza, CambiaElNombreDeUnProgramaEnMarcha) {
  CarpetaTemporal t;
  const fs::path exe = t / "bin" / "TORVENHOLD-Launcher.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(TVH_HIJO_PRUEBA, exe);
  const std::string original = lee(exe);
  escribe(con(exe, ".new"), "build nuevo");
  std::unique_ptr<Proceso> p = lanza_vigilado(exe, {"-", "30000"}, exe.parent_path());
  std::vector<std::string> log;
  const bool hecho = pon_lanzador_nuevo(exe, con(exe, ".new"), [&](const std::string& l) { log.push_back(l); });
  std::string registro;
  for (const std::string& l : log) registro += l + "\n";
  EXPECT_TRUE(hecho) << registro;
  EXPECT_EQ(lee(exe), "build nuevo") << registro;
  EXPECT_EQ(lee(con(exe, ".old")), original);
  EXPECT_EQ(registro.find("en dos"), std::string::npos) << "the name changed in one step\n" << registro;
  EXPECT_FALSE(p->termino().has_value()) << "the program runs on";
  // Back while it still runs, as the old launcher goes back itself: its own file,
  // named ".old" now, is renamed over the build that failed, in one step.
  EXPECT_EQ(vuelve_al_anterior(exe, [&](const std::string& l) { registro += l + "\n"; }), md5_hex("build nuevo"));
  EXPECT_EQ(lee(exe), original) << registro;
  EXPECT_EQ(tipo_de(con(exe, ".old")), Tipo::nada);
  EXPECT_FALSE(p->termino().has_value()) << "the program runs on";
  p->mata();
  for (int i = 0; i < 100 && !p->termino(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace tvh::prueba
