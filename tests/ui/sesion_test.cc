// The session without a window: what it hands its observer when the game starts,
// comes up or never comes, and when a job may not run beside the game.
#include <gtest/gtest.h>

#include "tests/ui/lanzador_fixture.h"

namespace tvh::prueba {
namespace {

class SesionJuego : public SesionPrueba {
 public:
  void instala() {
    cliente_basico();
    arranca_sesion({"--dir", juego.ruta().string()});
    ASSERT_TRUE(hasta([&] { return pantalla().estado.texto.rfind("Instalar: 4", 0) == 0; })) << pantalla().estado.texto;
    s->principal();
    ASSERT_TRUE(hasta([&] { return pantalla().estado.texto == "Listo para jugar"; })) << pantalla().estado.texto;
    v.respuestas_pregunta.push_back(true);  // the connector's terms, once
  }
};

// From the moment the game is seen until the window steps aside, no screen offers
// JUGAR, and no command starts a second connector.
TEST_F(SesionJuego, UnaPulsacionUnJuego) {
  instala();
  s->principal();
  ASSERT_EQ(ent.ordenes.size(), 1u);
  ent.wow = true;
  ASSERT_TRUE(hasta([&] { return pantalla().estado.texto == "\xC2\xA1" "A jugar!"; })) << pantalla().estado.texto;
  const std::size_t desde = pantallas.size() - 1;
  for (int ms = 0; ms < 2400; ms += 100) {
    s->principal();
    s->jugar();
    v.avanza(100);
  }
  EXPECT_EQ(ent.ordenes.size(), 1u);
  v.avanza(200);
  ASSERT_GT(pantallas.back().minimizaciones, pantallas[desde].minimizaciones);
  for (std::size_t i = desde; i + 1 < pantallas.size(); ++i) {
    EXPECT_FALSE(pantallas[i].principal.activo) << i;
  }
  EXPECT_TRUE(pantallas.back().principal.activo) << "the window stepped aside: JUGAR is the player's again";
}

// A game that never comes: what was started for it is ended, and no line of an
// earlier attempt stays on the screen meanwhile.
TEST_F(SesionJuego, ElJuegoQueNoLlegaSeTerminaYNadaViejoQueda) {
  instala();
  ASSERT_EQ(pantalla().detalle, "Version del cliente 12.1.0");
  s->principal();
  EXPECT_EQ(pantalla().estado.texto, "Abriendo World of Warcraft...");
  EXPECT_EQ(pantalla().detalle, "") << "nothing of before while the game opens";
  ASSERT_TRUE(ent.proceso);
  ASSERT_TRUE(hasta([&] { return pantalla().estado.texto == "No se ha podido abrir el juego"; }))
      << pantalla().estado.texto;
  EXPECT_EQ(pantalla().detalle, "el juego no ha arrancado en 90 s");
  EXPECT_TRUE(ent.proceso->matado) << "the connector (and what it started) ended";

  // Another try, after a connector that failed: its line goes as the next opens.
  s->principal();
  EXPECT_EQ(pantalla().estado.texto, "Abriendo World of Warcraft...");
  EXPECT_EQ(pantalla().detalle, "");
  ent.wow = true;
  ASSERT_TRUE(hasta([&] { return pantalla().estado.texto == "\xC2\xA1" "A jugar!"; })) << pantalla().estado.texto;
  EXPECT_FALSE(ent.proceso->matado) << "a connector that brought the game up is left alone";
}

// A repair or an update refused while the game runs names the button that will
// do it once the game is closed.
TEST_F(SesionJuego, ConElJuegoAbiertoDiceQueBotonPulsar) {
  instala();
  ent.wow = true;
  s->reparar();
  EXPECT_EQ(pantalla().estado.texto, "Cierra el juego antes de reparar o actualizar");
  EXPECT_EQ(pantalla().detalle, "Cuando lo cierres, pulsa REPARAR otra vez");
  EXPECT_EQ(pantalla().principal.texto, "JUGAR");

  ent.wow = false;
  fs::remove(juego / "_retail_" / "Data" / "data.000");
  arranca_sesion({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return pantalla().estado.texto.rfind("Actualizacion: 1", 0) == 0; }))
      << pantalla().estado.texto;
  ent.wow = true;
  s->principal();
  EXPECT_EQ(pantalla().estado.texto, "Cierra el juego antes de reparar o actualizar");
  EXPECT_EQ(pantalla().principal.texto, "ACTUALIZAR");
  EXPECT_EQ(pantalla().detalle, "Cuando lo cierres, pulsa ACTUALIZAR otra vez");
}

}  // namespace
}  // namespace tvh::prueba
