/*
 * Checks the fake window against its own promises: the order in which timers fire, silence from
 * hidden items and after destruction, and dialogs answered from a script. Each test builds its own
 * window and drives it by hand, so no display or real waiting is involved.
 */
#include "tests/soporte/ventana_falsa.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace tvh::prueba {
namespace {

TEST(VentanaFalsa, TemporizadoresEnOrdenDeTiempoYDeArmado) {
  VentanaFalsa v;
  std::string orden;
  v.despues(30, [&] { orden += "c"; });
  v.despues(10, [&] {
    orden += "a";
    // Armed while firing and still inside the span: fires in this same advance.
    v.despues(5, [&] { orden += "b"; });
  });
  v.despues(30, [&] { orden += "d"; });
  v.despues(100, [&] { orden += "z"; });
  // From clock 0, "a" is due at 10 and arms "b" for 10 + 5 = 15; "c" and "d" share 30 and go in
  // arming order. "z" at 100 lies beyond 40 and stays pending.
  v.avanza(40);
  EXPECT_EQ(orden, "abcd");
  EXPECT_EQ(v.ahora_ms(), 40);
  EXPECT_EQ(v.temporizadores(), std::vector<std::int64_t>{100});
  v.bucle();  // no timer left stops it without waiting
  EXPECT_EQ(orden, "abcdz");
  EXPECT_EQ(v.ahora_ms(), 100);
}

TEST(VentanaFalsa, ElementoOcultoNoRecibeSucesosYDestruirParaElBucle) {
  VentanaFalsa v;
  v.lienzo(100, 100, "#000000");
  IdItem r = v.rectangulo(0, 0, 10, 10, "#ffffff", "", 0);
  int pulsado = 0;
  v.enlaza(r, Suceso::suelta, [&] { ++pulsado; });
  EXPECT_TRUE(v.dispara(r, Suceso::suelta));
  // Nothing was bound to this event, so the visible item has nothing to run.
  EXPECT_FALSE(v.dispara(r, Suceso::entra));
  v.muestra(r, false);
  EXPECT_FALSE(v.dispara(r, Suceso::suelta));
  EXPECT_EQ(pulsado, 1);

  v.despues(10, [&] { v.destruye(); });
  v.despues(20, [&] { ADD_FAILURE() << "fired after destruction"; });
  // The timer at 10 destroys the window and drops the one at 20, so the clock stops at 10.
  v.bucle();
  EXPECT_FALSE(v.existe());
  EXPECT_TRUE(v.temporizadores().empty());
  EXPECT_EQ(v.ahora_ms(), 10);
}

TEST(VentanaFalsa, DialogosGuionizadosYFicherosAusentes) {
  VentanaFalsa v;
  v.respuestas_pregunta = {true};
  v.respuestas_carpeta = {"/juegos/nuevo"};
  EXPECT_TRUE(v.pregunta("T", "¿Seguro?"));
  EXPECT_FALSE(v.pregunta("T", "otra"));  // script exhausted: "no"
  EXPECT_EQ(v.elige_carpeta("Carpeta", "/ini"), "/juegos/nuevo");
  // The question left without a scripted answer is recorded too, which puts the folder dialog at
  // index 2.
  ASSERT_EQ(v.dialogos().size(), 3u);
  EXPECT_EQ(v.dialogos()[2].texto, "/ini");
  // The text item below needs a canvas; without one, drawing it would throw.
  v.lienzo(10, 10, "#000000");
  EXPECT_THROW(v.imagen(0, 0, "/no/existe.png"), Error);
  EXPECT_THROW(v.icono("/no/existe.ico"), Error);
  EXPECT_FALSE(v.raiz().error_icono.empty());
  IdItem t = v.texto(1, 2, "Carpeta del juego: x", Ancla::w, "#fff", {"F", 9, false});
  EXPECT_EQ(v.busca_texto("Carpeta del juego:", true), t);
  EXPECT_EQ(v.busca_texto("Carpeta del juego:"), 0);
}

}  // namespace
}  // namespace tvh::prueba
