// The window's contract, the same for every backend: timers, the loop's end, a
// failing callable. Orders are asserted by cause, never by the wall clock: a
// loaded machine may fire any timer late, and the test must not care.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ventana.h"
#include "tests/platform/ventana_contrato.h"

namespace tvh::prueba {
namespace {

class VentanaContrato : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hay_pantalla_para_ventanas()) GTEST_SKIP() << "sin pantalla: se prueba bajo xvfb-run";
    v = crea_ventana();
    v->lienzo(400, 300, "#0b090d");
    // A last resort against a loop that never ends: the test fails instead of hanging.
    v->despues(20000, [this] {
      ADD_FAILURE() << "el bucle seguía en marcha";
      v->destruye();
    });
  }
  std::unique_ptr<Ventana> v;
};

TEST_F(VentanaContrato, TemporizadoresEnOrdenYLiberados) {
  std::string orden;
  auto testigo = std::make_shared<int>(0);
  // The last of "b" and "c" to fire closes the window, however late either is.
  auto cierra_si_acabado = [&] {
    if (orden.find('b') != std::string::npos && orden.find('c') != std::string::npos) v->destruye();
  };
  v->despues(60, [&] {
    orden += "c";
    cierra_si_acabado();
  });
  v->despues(20, [&, testigo] {
    orden += "a";
    v->despues(10, [&] {  // armed by a firing timer
      orden += "b";
      cierra_si_acabado();
    });
  });
  // Due at once: in the order they were armed, before anything due later.
  v->despues(0, [&] { orden += "0"; });
  v->despues(0, [&] { orden += "1"; });
  EXPECT_EQ(testigo.use_count(), 2);
  v->bucle();
  ASSERT_EQ(orden.size(), 5u) << orden;
  EXPECT_EQ(orden.substr(0, 3), "01a") << "due first, fired first; ties in arming order";
  EXPECT_TRUE(orden.substr(3) == "bc" || orden.substr(3) == "cb") << orden;
  EXPECT_EQ(testigo.use_count(), 1) << "the callable is freed once it has run";
  EXPECT_FALSE(v->existe());
}

TEST_F(VentanaContrato, UnaExcepcionNoCruzaLaVentana) {
  v->despues(0, [] { throw Error("fallo de prueba"); });
  v->despues(0, [&] { v->destruye(); });
  testing::internal::CaptureStderr();
  v->bucle();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fallo de prueba"), std::string::npos) << err;
  EXPECT_FALSE(v->existe());
}

TEST_F(VentanaContrato, DestruirTerminaElBucleYCallaLoQueSigue) {
  int tarde = 0;
  v->despues(0, [&] {
    v->destruye();
    // Armed after the end, and one already armed: neither runs.
    v->despues(0, [&] { ++tarde; });
  });
  v->despues(0, [&] { ++tarde; });
  v->bucle();
  EXPECT_FALSE(v->existe());
  v->titulo("después");
  EXPECT_EQ(v->texto(0, 0, "x", Ancla::nw, "#ffffff", {}), 0);
  v->despues(0, [&] { ++tarde; });
  v->bucle();  // returns at once
  EXPECT_EQ(tarde, 0);
}

TEST_F(VentanaContrato, TeclasDeLaVentana) {
  const std::vector<Tecla> todas = {Tecla::tab, Tecla::tab_atras, Tecla::intro, Tecla::espacio};
  std::vector<Tecla> vistas;
  v->teclas([&](Tecla t) { vistas.push_back(t); });
  prepara_teclado(*v);
  v->despues(0, [&] {
    for (Tecla t : todas) manda_tecla(*v, t);
  });
  // Closed once every key has arrived, however long the system takes.
  std::function<void()> mira = [&] {
    if (vistas.size() >= todas.size()) {
      v->destruye();
    } else {
      v->despues(10, mira);
    }
  };
  v->despues(0, mira);
  v->bucle();
  EXPECT_EQ(vistas, todas);
}

TEST_F(VentanaContrato, PreguntaConEscapeDiceQueNo) {
  prepara_teclado(*v);
  v->despues(300, [&] { escape_en_la_pregunta(*v); });
  EXPECT_FALSE(v->pregunta("Poco espacio", "¿Seguir de todos modos?"));
}

}  // namespace
}  // namespace tvh::prueba
