// What the window tells the system beside its canvas, from the session's screen:
// the taskbar's progress, the call for the player's eyes after a long job, coming
// to the front when the launcher is started again, and what a screen reader finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/lanzador_fixture.h"

namespace tvh::prueba {
namespace {

using Sistema = LanzadorPrueba;
using Rol = ElementoAccesible::Rol;

TEST_F(Sistema, LaBarraDeTareasSigueAlTrabajo) {
  publica("_retail_/Data/grande.bin", bytes_azar(40 * 65536, 3), 65536);
  servidor.estanca("files/_retail_/Data/grande.bin", 1, 40);
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 1 archivo(s)", 0) == 0; })) << estado_txt();
  EXPECT_EQ(v.raiz().tarea, EstadoTarea::ninguno) << "a check's end, nothing running";
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return v.raiz().tarea == EstadoTarea::normal && v.raiz().fraccion_tarea > 0; }));
  EXPECT_DOUBLE_EQ(v.raiz().fraccion_tarea, l->sesion().pantalla().progreso) << "the bar's own fraction";
  clic(l->vista().b_pausa);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "En pausa: pulsa CONTINUAR"; })) << estado_txt();
  EXPECT_EQ(v.raiz().tarea, EstadoTarea::en_pausa);
  EXPECT_GT(v.raiz().fraccion_tarea, 0) << "where it stopped";
  servidor.limpia_fallos();
  clic(l->vista().b_jugar);
  EXPECT_EQ(v.raiz().tarea, EstadoTarea::normal);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  EXPECT_EQ(v.raiz().tarea, EstadoTarea::ninguno);

  // A job that fails leaves the button red until the next one starts.
  trabajo_fallido();
  EXPECT_EQ(v.raiz().tarea, EstadoTarea::error);
  clic(l->vista().b_reparar);
  EXPECT_EQ(v.raiz().tarea, EstadoTarea::normal);
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); })) << estado_txt();
  EXPECT_EQ(v.raiz().tarea, EstadoTarea::ninguno);
}

// A run of checks and downloads that lasted asks for the player once, at its end;
// a short one, a pause, or the steps between a check and its download do not.
TEST_F(Sistema, UnTrabajoLargoLlamaAlJugadorAlAcabar) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0 && !l->sesion().ocupado(); }))
      << estado_txt();
  EXPECT_EQ(v.raiz().atenciones, 0) << "a short check";
  // Install: download, then the check after it, held long at the start.
  ent.retiene_trabajos(true);
  clic(l->vista().b_jugar);
  ASSERT_EQ(l->sesion().flujo().fase(), Fase::descargando);
  ent.reloj_.avanza(kTrabajoLargo + 1);
  ent.retiene_trabajos(false);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  EXPECT_EQ(v.raiz().atenciones, 1);
  // A quick full check asks for no one.
  clic(l->vista().b_reparar);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  EXPECT_EQ(v.raiz().atenciones, 1);
  // A long one paused by the player: the player is at the window.
  comprobacion_retenida();
  ent.reloj_.avanza(kTrabajoLargo + 1);
  clic(l->vista().b_pausa);
  ent.retiene_trabajos(false);
  ASSERT_TRUE(hasta([&] { return estado_txt() == "En pausa: pulsa CONTINUAR"; })) << estado_txt();
  EXPECT_EQ(v.raiz().atenciones, 1);
  // A long one that fails.
  clic(l->vista().b_jugar);
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); })) << estado_txt();
  comprobacion_retenida();
  ent.reloj_.avanza(kTrabajoLargo + 1);
  l->sesion().eventos().pon(ev::Error{"fallo de prueba"});
  ASSERT_TRUE(hasta([&] { return l->sesion().flujo().fase() == Fase::en_pausa; })) << estado_txt();
  EXPECT_EQ(v.raiz().atenciones, 2);
  ent.retiene_trabajos(false);
}

TEST_F(Sistema, OtroArranqueTraeLaVentanaAlFrente) {
  arranca();
  v.minimiza();
  l->sesion().eventos().pon(ev::OtroArranque{});
  ASSERT_TRUE(hasta([&] { return v.raiz().al_frente == 1; }));
  EXPECT_FALSE(v.raiz().minimizada);
  EXPECT_NE(log_txt().find("candado: otro arranque pide la ventana: se trae al frente"), std::string::npos)
      << log_txt();
  // Every start again, whatever the session is doing; requests that come together
  // bring it once.
  l->sesion().eventos().pon(ev::OtroArranque{});
  ASSERT_TRUE(hasta([&] { return v.raiz().al_frente == 2; }));
  l->sesion().eventos().pon(ev::OtroArranque{});
  l->sesion().eventos().pon(ev::OtroArranque{});
  ASSERT_TRUE(hasta([&] { return l->sesion().pantalla().al_frente == 4; }));
  EXPECT_EQ(v.raiz().al_frente, 3);
}

std::vector<std::string> nombres(const std::vector<ElementoAccesible>& es) {
  std::vector<std::string> r;
  for (const ElementoAccesible& e : es) r.push_back(e.nombre);
  return r;
}

const ElementoAccesible* busca(const std::vector<ElementoAccesible>& es, const std::string& nombre) {
  for (const ElementoAccesible& e : es) {
    if (e.nombre == nombre) return &e;
  }
  return nullptr;
}

// What a reader reads is the screen the session handed on, whole, in reading
// order; the buttons as they stand, with the keyboard's focus, and pressed as a
// click would.
TEST_F(Sistema, UnLectorDePantallaLeeLaPantallaEntera) {
  cliente_basico();
  manifest["build"] = "69933";
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0 && !l->sesion().ocupado(); }))
      << estado_txt();
  const std::vector<ElementoAccesible>& es = v.raiz().accesibles;
  const Pantalla& p = l->sesion().pantalla();
  const std::string carpeta = "Carpeta del juego: " + juego.ruta().string();
  EXPECT_EQ(nombres(es), (std::vector<std::string>{p.estado.texto, "Progreso", "Pulsa INSTALAR para descargar",
                                                   "INSTALAR", "CARPETA", "REPARAR",
                                                   "L\xC3\xADmite de descarga: sin l\xC3\xADmite", carpeta,
                                                   p.servidor.texto, p.version.texto}));
  ASSERT_EQ(es.size(), 10u);
  EXPECT_EQ(es[0].rol, Rol::texto);
  EXPECT_EQ(es[1].rol, Rol::barra);
  EXPECT_EQ(es[1].valor, "0 %");
  EXPECT_EQ(es[1].x1, 34);
  EXPECT_EQ(es[1].x2, 702);
  const auto& vi = l->vista();
  const Boton* b[] = {vi.b_jugar.get(), vi.b_carpeta.get(), vi.b_reparar.get(), vi.b_limite.get()};
  for (int i = 0; i < 4; ++i) {
    const ElementoAccesible& e = es[static_cast<std::size_t>(3 + i)];
    EXPECT_EQ(e.rol, Rol::boton);
    EXPECT_TRUE(e.activo) << e.nombre;
    EXPECT_FALSE(e.foco) << e.nombre;
    EXPECT_EQ(e.x1, b[i]->x1());
    EXPECT_EQ(e.y2, b[i]->y2());
    EXPECT_TRUE(e.pulsa) << e.nombre;
  }
  for (std::size_t i : {0u, 2u, 7u}) {
    EXPECT_LT(es[i].x1, es[i].x2) << es[i].nombre;
    EXPECT_LT(es[i].y1, es[i].y2) << es[i].nombre;
  }
  // The limit's line, pressed by the reader, reads the limit it now has.
  busca(es, "L\xC3\xADmite de descarga: sin l\xC3\xADmite")->pulsa();
  EXPECT_EQ(l->sesion().limite_descarga().kib(), 977);
  ASSERT_NE(busca(v.raiz().accesibles, "L\xC3\xADmite de descarga: 1,0 MB/s"), nullptr);
  l->sesion().pon_limite(0);
  // The focus ring, for the reader too.
  v.pulsa_tecla(Tecla::tab);
  v.pulsa_tecla(Tecla::tab);
  ASSERT_NE(busca(v.raiz().accesibles, "CARPETA"), nullptr);
  EXPECT_TRUE(busca(v.raiz().accesibles, "CARPETA")->foco);
  EXPECT_FALSE(busca(v.raiz().accesibles, "INSTALAR")->foco);

  // The reader presses REPARAR: a full check, with PAUSAR there and the rest
  // unavailable while it runs.
  ent.retiene_trabajos(true);
  busca(v.raiz().accesibles, "REPARAR")->pulsa();
  ASSERT_EQ(l->sesion().flujo().fase(), Fase::comprobando);
  ASSERT_NE(busca(v.raiz().accesibles, "PAUSAR"), nullptr);
  EXPECT_TRUE(busca(v.raiz().accesibles, "PAUSAR")->activo);
  EXPECT_FALSE(busca(v.raiz().accesibles, "REPARAR")->activo);
  EXPECT_FALSE(busca(v.raiz().accesibles, "INSTALAR")->activo);
  EXPECT_FALSE(busca(v.raiz().accesibles, "CARPETA")->foco) << "a disabled button loses the focus";
  ent.retiene_trabajos(false);
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); })) << estado_txt();
  EXPECT_EQ(busca(v.raiz().accesibles, "PAUSAR"), nullptr) << "hidden, not read";

  // A line too long for its place is drawn shortened and read whole.
  const std::string largo = "no se pudo escribir " + std::string(300, 'x') + "/fin.bin";
  comprobacion_retenida();
  l->sesion().eventos().pon(ev::Error{largo});
  ASSERT_TRUE(hasta([&] { return l->sesion().flujo().fase() == Fase::en_pausa; })) << estado_txt();
  ent.retiene_trabajos(false);
  EXPECT_NE(estado_txt(), "Error: " + largo) << "shortened on the canvas";
  EXPECT_EQ(v.raiz().accesibles.front().nombre, "Error: " + largo);
}

}  // namespace
}  // namespace tvh::prueba
