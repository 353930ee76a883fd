// The launcher on the real window of this platform (Tk, or Win32 at the screen's
// DPI): what only the toolkit's own fonts and boxes can show. The speed limit's
// line sits under the bar's right end beside the buttons, whatever its value;
// the refusals and the server's lines fit before the main button and keep what
// matters; the keyboard's ring goes round the limit's line too.
#include <gtest/gtest.h>

#include <cstdlib>

#include "comun/formato.h"
#include "tests/ui/lanzador_fixture.h"
#include "tests/ui/ventana_real.h"

namespace tvh::prueba {
namespace {

// Used only in failure messages: a box from 10,20 to 110,44 reads "10,20-110,44".
std::string en_texto(const Caja& c) {
  return std::to_string(c.x1) + "," + std::to_string(c.y1) + "-" + std::to_string(c.x2) + "," + std::to_string(c.y2);
}

// The inner box goes first. Shared edges count as inside, so a box lies within itself, and a
// single pixel over on one side is enough to fail.
bool dentro(const Caja& a, const Caja& b) { return a.x1 >= b.x1 && a.y1 >= b.y1 && a.x2 <= b.x2 && a.y2 <= b.y2; }

// The tests here go through x and ventana, built anew for each test. Boxes and texts are read back
// from the window, so they show what was drawn, not what was asked for.
class LanzadorVentana : public LanzadorPrueba {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none. The skip leaves SetUp at once with both pointers null; the
    // test body does not run, but TearDown still does, and resetting a null x is harmless.
    if (d == nullptr || *d == '\0') GTEST_SKIP() << "sin pantalla (CTest lo ejecuta dentro de Xvfb)";
    prepara_proceso();
    ventana = crea_ventana();
    // The launcher works on *ventana by reference, so the window has to exist first. The manifest
    // address is on the loopback, and the tests draw screens of their own instead of waiting for
    // an answer.
    x = std::make_unique<Lanzador>(*ventana, args_cli({"--manifest", "http://127.0.0.1:9/m.json"}), ent);
  }
  // The launcher goes while its window and ent still exist. The order of the two members below
  // keeps the same rule, since x is declared last and so destroyed first.
  void TearDown() override { x.reset(); }
  Caja caja(IdItem id) { return caja_dibujada(*ventana, id); }
  std::unique_ptr<Ventana> ventana;
  std::unique_ptr<Lanzador> x;
};

TEST_F(LanzadorVentana, LaLineaDelLimiteCabeBajoLaBarraJuntoALosBotones) {
  const Lanzador::Vista& vi = x->vista();
  // A copy: the changes below reach the window through dibuja and leave the session's own screen
  // alone.
  Pantalla p = x->sesion().pantalla();
  p.pausa.visible = true;
  p.progreso = 1;
  // The text's width changes with the value, so every box is measured again after each drawing.
  for (std::int64_t kib : {std::int64_t{0}, std::int64_t{977}, std::int64_t{9766}, std::int64_t{19531},
                           std::int64_t{4096}, LimiteDescarga::kMaximoKib}) {
    p.limite_kib = kib;
    x->dibuja(p);
    const Caja texto = caja(vi.b_limite->texto()), linea = caja(vi.b_limite->fondo());
    const Caja pausa = caja(vi.b_pausa->fondo()), barra = caja(vi.barra_r), jugar = caja(vi.b_jugar->fondo());
    SCOPED_TRACE(texto_dibujado(*ventana, vi.b_limite->texto()));
    // The expected value comes from the same formatter, so this checks the label and that nothing
    // was cut, not how the number is written.
    EXPECT_EQ(texto_dibujado(*ventana, vi.b_limite->texto()), "Límite de descarga: " + texto_limite_descarga(kib));
    EXPECT_TRUE(dentro(texto, linea)) << en_texto(texto) << " in " << en_texto(linea);
    EXPECT_GT(linea.x1, pausa.x2) << "beside PAUSAR, never over it";
    EXPECT_GE(linea.y1, barra.y2) << "under the bar";
    // The slack is twice the bar's height, so it grows with the screen's DPI: a bar 14 high allows
    // 28 past its end.
    EXPECT_LE(linea.x2, barra.x2 + 2 * (barra.y2 - barra.y1)) << "ends about where the bar ends";
    EXPECT_LT(linea.x2, jugar.x1);
  }
  // The keyboard's ring goes round it.
  while (x->foco() != vi.b_limite.get()) x->tecla(Tecla::tab);
  // Measured after the Tab presses have brought the focus here, since the ring is drawn for the
  // focused control.
  const Caja anillo = caja(vi.anillo), linea = caja(vi.b_limite->fondo());
  EXPECT_TRUE(dentro(linea, anillo)) << en_texto(linea) << " in " << en_texto(anillo);
}

TEST_F(LanzadorVentana, LasLineasLargasCabenAntesDelBotonYDicenLoQueImporta) {
  const Lanzador::Vista& vi = x->vista();
  std::string larga = "C:\\Users\\jugador\\Documents";
  // The start has 26 characters and each round adds 30, so ten rounds give 326. The 312 in the
  // first case is just text to draw, not this length.
  for (int i = 0; larga.size() < 300; ++i) larga += "\\carpeta-con-un-nombre-largo-" + std::to_string(i);
  struct Caso {
    Pantalla::Linea estado;
    std::string detalle;
    // Fragments that must survive the shortening, not whole lines.
    std::string en_el_estado, en_el_detalle;
  };
  // The literal with "digo 5" is split because d is a hex digit and would be read as part of the
  // \xB3 escape before it.
  const Caso casos[] = {
      {{"No se puede usar esa carpeta: ", "tiene 312 caracteres y el juego admite 223", "#d0604a"},
       "Carpeta rechazada: '" + larga + "' \xC2\xB7 elige otra con el bot\xC3\xB3n CARPETA",
       "tiene 312 caracteres y el juego admite 223",
       "' \xC2\xB7 elige otra con el bot\xC3\xB3n CARPETA"},
      // The Spanish words first; the system's own after them may lose their end.
      {{"No se puede usar esa carpeta: ", "permiso denegado (Acceso denegado, c\xC3\xB3" "digo 5)", "#d0604a"},
       "Carpeta rechazada: 'C:\\Program Files\\TORVENHOLD' \xC2\xB7 elige otra con el bot\xC3\xB3n CARPETA",
       "No se puede usar esa carpeta: permiso denegado (Acceso", "'C:\\Program Files\\TORVENHOLD' \xC2\xB7 elige otra"},
      {{"", "Sin conexi\xC3\xB3n: se juega con lo instalado", "#8d8778"}, "Sin conexi\xC3\xB3n: reintento en 30 s",
       "Sin conexi\xC3\xB3n: se juega con lo instalado", "Sin conexi\xC3\xB3n: reintento en 30 s"},
      {{"", "Servidor ocupado: se juega con lo instalado", "#8d8778"}, "Servidor ocupado: reintento en 300 s",
       "Servidor ocupado: se juega con lo instalado", "Servidor ocupado: reintento en 300 s"},
      {{"", "Hay que reparar 1 archivo(s), 100,0 MB", "#f3d98b"},
       "Pulsa ACTUALIZAR: se descargar\xC3\xA1n como mucho 4,2 MB; lo dem\xC3\xA1s ya est\xC3\xA1 en el disco",
       "Hay que reparar 1 archivo(s), 100,0 MB", "como mucho 4,2 MB; lo dem\xC3\xA1s ya est\xC3\xA1 en el disco"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.estado.texto);
    Pantalla p = x->sesion().pantalla();
    p.estado = c.estado;
    p.detalle = c.detalle;
    x->dibuja(p);
    const std::string estado = texto_dibujado(*ventana, vi.t_estado), detalle = texto_dibujado(*ventana, vi.t_detalle);
    EXPECT_NE(estado.find(c.en_el_estado), std::string::npos) << estado;
    EXPECT_NE(detalle.find(c.en_el_detalle), std::string::npos) << detalle;
    // Both lines are held to the main button's left edge, and touching it already fails.
    const double boton = caja(vi.b_jugar->fondo()).x1;
    EXPECT_LT(caja(vi.t_estado).x2, boton) << estado;
    EXPECT_LT(caja(vi.t_detalle).x2, boton) << detalle;
  }
}

}  // namespace
}  // namespace tvh::prueba
