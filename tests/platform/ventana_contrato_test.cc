// The window's contract, the same for every backend: timers and the wake from
// other threads, the loop's end, a failing callable, items, the pointer, the keys,
// closing from the system and both dialogs. Orders are asserted by cause, never by
// the wall clock: a loaded machine may fire any timer late, and the test must not
// care.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/ventana.h"
#include "tests/platform/ventana_contrato.h"
#include "tests/soporte/utiles.h"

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
  // Runs `accion` once the dialog titled `titulo` shows (looked for from the
  // dialog's own loop, which runs timers); `visto` receives what it showed.
  void cuando_abra(const std::string& titulo, std::function<void()> accion, std::optional<DialogoAbierto>& visto) {
    auto intentos = std::make_shared<int>(0);
    auto mira = std::make_shared<std::function<void()>>();
    *mira = [this, titulo, accion, &visto, intentos, mira] {
      visto = dialogo_abierto(*v, titulo);
      if (!visto) {
        if (++*intentos < 250) v->despues(20, *mira);
        return;
      }
      *mira = nullptr;  // the chain ends: nothing holds itself any longer
      accion();
    };
    v->despues(20, *mira);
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

// A held Enter or space presses once, however long the keyboard repeats it; a held
// Tab keeps moving. A press after the key went up is a press again.
TEST_F(VentanaContrato, TeclaSostenidaPulsaUnaVez) {
  std::vector<Tecla> vistas;
  v->teclas([&](Tecla t) { vistas.push_back(t); });
  prepara_teclado(*v);
  const std::vector<Tecla> esperadas = {Tecla::intro, Tecla::espacio, Tecla::tab, Tecla::tab, Tecla::tab,
                                        Tecla::intro};
  v->despues(0, [&] {
    manda_tecla(*v, Tecla::intro);
    for (int i = 0; i < 5; ++i) repite_tecla(*v, Tecla::intro);
    manda_tecla(*v, Tecla::espacio);
    for (int i = 0; i < 5; ++i) repite_tecla(*v, Tecla::espacio);
    manda_tecla(*v, Tecla::tab);
    for (int i = 0; i < 2; ++i) repite_tecla(*v, Tecla::tab);
    manda_tecla(*v, Tecla::intro);
  });
  std::function<void()> mira = [&] {
    if (vistas.size() >= esperadas.size()) {
      // Anything late would come with the keys already there.
      v->despues(100, [&] { v->destruye(); });
    } else {
      v->despues(10, mira);
    }
  };
  v->despues(0, mira);
  v->bucle();
  EXPECT_EQ(vistas, esperadas);
}

TEST_F(VentanaContrato, PreguntaConEscapeDiceQueNo) {
  prepara_teclado(*v);
  v->despues(300, [&] { escape_en_la_pregunta(*v); });
  EXPECT_FALSE(v->pregunta("Poco espacio", "¿Seguir de todos modos?"));
}

// Enter takes the button the question starts on: no, so that a key held or
// pressed by habit never consents.
TEST_F(VentanaContrato, PreguntaConIntroDiceQueNo) {
  prepara_teclado(*v);
  std::optional<DialogoAbierto> visto;
  cuando_abra("Burralis", [&] { intro_en_la_pregunta(*v); }, visto);
  EXPECT_FALSE(v->pregunta("Burralis", "¿Aceptas las condiciones?"));
  EXPECT_TRUE(visto.has_value());
}

// Another thread's wake: the function runs on the window's thread, at least once
// and never more often than it was woken, also after a burst of wakes.
TEST_F(VentanaContrato, OtroHiloDespiertaElBucle) {
  const std::thread::id propio = std::this_thread::get_id();
  std::atomic<int> despertado{0};
  std::atomic<bool> acabado{false};
  int corridas = 0;
  bool en_su_hilo = true;
  v->al_avisar([&] {
    ++corridas;
    en_su_hilo = en_su_hilo && std::this_thread::get_id() == propio;
    if (acabado) v->destruye();
  });
  std::thread otro([&] {
    for (int i = 0; i < 200; ++i) {
      v->avisa();
      ++despertado;
    }
    acabado = true;
    v->avisa();
    ++despertado;
  });
  v->bucle();
  otro.join();
  EXPECT_TRUE(en_su_hilo);
  EXPECT_GE(corridas, 1);
  EXPECT_LE(corridas, despertado.load());
  // Not woken, nothing runs: a wake asked for after the window is gone is dropped.
  v->avisa();
  v->bucle();
}

TEST_F(VentanaContrato, ElementosYSusPropiedades) {
  const IdItem r = v->rectangulo(34, 80, 302, 102, "#120f0b", "#7a5a1e", 1);
  const IdItem b = v->rectangulo(36, 82, 36, 100, "#d9b45a", "", 0);
  const IdItem l = v->linea(30, 30, 370, 30, "#7a5a1e");
  const IdItem t = v->texto(36, 150, "Cargando & más", Ancla::w, "#e9e1cf", {"Palatino Linotype", 14, true});
  EXPECT_EQ(propiedad(*v, r, "tipo"), "rectangle");
  EXPECT_EQ(propiedad(*v, l, "tipo"), "line");
  EXPECT_EQ(propiedad(*v, t, "tipo"), "text");
  EXPECT_EQ(propiedad(*v, r, "coords"), "34.0 80.0 302.0 102.0");
  EXPECT_EQ(propiedad(*v, r, "relleno"), "#120f0b");
  EXPECT_EQ(propiedad(*v, r, "contorno"), "#7a5a1e");
  EXPECT_EQ(propiedad(*v, b, "contorno"), "");
  EXPECT_EQ(propiedad(*v, l, "relleno"), "#7a5a1e");
  EXPECT_EQ(propiedad(*v, t, "texto"), "Cargando & más");

  v->mueve(b, 36, 82, 168, 100);
  EXPECT_EQ(propiedad(*v, b, "coords"), "36.0 82.0 168.0 100.0");
  v->mueve(t, 40, 152, 0, 0);  // a text has one point
  EXPECT_EQ(propiedad(*v, t, "coords"), "40.0 152.0");
  v->cambia_relleno(b, "#f3d98b");
  v->cambia_contorno(r, "#d9b45a");
  v->cambia_relleno(t, "#d0604a");
  v->cambia_texto(t, "línea\nsegunda");
  EXPECT_EQ(propiedad(*v, b, "relleno"), "#f3d98b");
  EXPECT_EQ(propiedad(*v, r, "contorno"), "#d9b45a");
  EXPECT_EQ(propiedad(*v, t, "relleno"), "#d0604a");
  EXPECT_EQ(propiedad(*v, t, "texto"), "línea\nsegunda");
  v->muestra(b, false);
  EXPECT_EQ(propiedad(*v, b, "estado"), "hidden");
  v->muestra(b, true);
  EXPECT_EQ(propiedad(*v, b, "estado"), "normal");
  v->cursor("hand2");
  EXPECT_EQ(cursor_del_lienzo(*v), "hand2");
  v->cursor("");
  EXPECT_EQ(cursor_del_lienzo(*v), "");

  // What an item cannot take is refused, and the item stays as it was.
  EXPECT_THROW(v->cambia_relleno(b, "no es un color"), Error);
  EXPECT_THROW(v->cambia_contorno(t, "#ffffff"), Error) << "a text has no outline";
  EXPECT_EQ(propiedad(*v, b, "relleno"), "#f3d98b");
}

TEST_F(VentanaContrato, SucesosDelPuntero) {
  const IdItem r = v->rectangulo(50, 50, 150, 150, "#d9b45a", "", 0);
  std::string visto;
  v->enlaza(r, Suceso::entra, [&] { visto += "+ "; });
  v->enlaza(r, Suceso::sale, [&] { visto += "- "; });
  v->enlaza(r, Suceso::suelta, [&] { visto += "^ "; });
  prepara_puntero(*v);
  lleva_puntero(*v, 100, 100);
  EXPECT_EQ(visto, "+ ");
  clic(*v);
  EXPECT_EQ(visto, "+ ^ ");
  lleva_puntero(*v, 300, 250);
  EXPECT_EQ(visto, "+ ^ - ");
  clic(*v);
  EXPECT_EQ(visto, "+ ^ - ") << "a release outside the item";

  // Hidden items get no pointer events.
  visto.clear();
  v->muestra(r, false);
  lleva_puntero(*v, 100, 100);
  clic(*v);
  lleva_puntero(*v, 300, 250);
  EXPECT_EQ(visto, "");

  // A new binding replaces the old one.
  v->muestra(r, true);
  int otra = 0;
  v->enlaza(r, Suceso::suelta, [&] { ++otra; });
  lleva_puntero(*v, 100, 100);
  clic(*v);
  EXPECT_EQ(visto, "+ ");
  EXPECT_EQ(otra, 1);
}

TEST_F(VentanaContrato, CerrarComoElSistemaTambienCuenta) {
  v->despues(10, [&] { cierra_como_el_sistema(*v); });
  v->bucle();
  EXPECT_FALSE(v->existe());
}

TEST_F(VentanaContrato, PreguntaSiONo) {
  const std::string titulo = "Reparar [todo] $x ñ";
  const std::string mensaje = "¿Comprobar otra vez {todos} los ficheros?\n\"C:\\Juegos\"";
  prepara_teclado(*v);
  for (bool si : {true, false}) {
    SCOPED_TRACE(si ? "sí" : "no");
    std::optional<DialogoAbierto> visto;
    cuando_abra(titulo, [&, si] { contesta_pregunta(*v, titulo, si); }, visto);
    EXPECT_EQ(v->pregunta(titulo, mensaje), si);
    ASSERT_TRUE(visto.has_value());
    EXPECT_EQ(visto->texto, mensaje);
    EXPECT_TRUE(visto->de_la_ventana) << "owned by the window";
  }
}

// Cancelled, or a folder that does not exist yet typed in whole.
TEST_F(VentanaContrato, EligeCarpetaCanceladaOQueAunNoExiste) {
  CarpetaTemporal tmp;
  const std::string titulo = "Elige la carpeta [del] juego";
  const fs::path inicial = tmp.ruta() / ruta_de_utf8("Juegos [1] $x {ñ");
  const fs::path nueva = inicial / ruta_de_utf8("Torvenhold nuevo");
  fs::create_directories(inicial);
  prepara_teclado(*v);
  for (const std::optional<std::string>& escrita : {std::optional<std::string>(), std::optional(utf8_de_ruta(nueva))}) {
    SCOPED_TRACE(escrita.value_or("cancelada"));
    std::optional<DialogoAbierto> visto;
    cuando_abra(titulo, [&] { contesta_carpeta(*v, titulo, escrita); }, visto);
    EXPECT_EQ(v->elige_carpeta(titulo, utf8_de_ruta(inicial)), escrita.value_or(""));
    ASSERT_TRUE(visto.has_value());
    EXPECT_TRUE(visto->de_la_ventana) << "owned by the window";
  }
  EXPECT_FALSE(fs::exists(nueva)) << "chosen, not made";
}

// Beside the canvas: a minimised window comes back to the front when another
// start asks; what a backend may not show (taskbar, flash, screen readers) is
// taken at any moment, once the window is gone too.
TEST_F(VentanaContrato, AlFrenteDevuelveLaVentanaMinimizada) {
  // Before the window is first shown: Xvfb has no window manager to honour the
  // request on a mapped window.
  v->minimiza();
  ASSERT_TRUE(minimizada(*v));
  v->al_frente();
  EXPECT_FALSE(minimizada(*v));
  v->al_frente();
  EXPECT_FALSE(minimizada(*v)) << "in front already: nothing changes";
  ElementoAccesible jugar;
  jugar.rol = ElementoAccesible::Rol::boton;
  jugar.nombre = "JUGAR";
  for (int vez = 0; vez < 2; ++vez) {
    v->progreso_tarea(EstadoTarea::normal, 0.5);
    v->progreso_tarea(EstadoTarea::en_pausa, 0.5);
    v->progreso_tarea(EstadoTarea::error, 2);
    v->progreso_tarea(EstadoTarea::ninguno, 0);
    v->pide_atencion();
    v->accesibles({jugar});
    v->accesibles({});
    v->destruye();
    v->al_frente();
  }
  EXPECT_FALSE(v->existe());
}

}  // namespace
}  // namespace tvh::prueba
