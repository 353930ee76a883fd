// The controller's flow: its transition table, and the races a scheduled step or
// a dialog's own loop opened before there was one.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "tests/ui/lanzador_fixture.h"
#include "ui/flujo.h"

namespace tvh::prueba {
namespace {

constexpr Fase kFases[] = {Fase::listo,       Fase::en_pausa,    Fase::buscando, Fase::actualizando,
                           Fase::comprobando, Fase::descargando, Fase::jugando};
constexpr Hecho kHechos[] = {Hecho::pide_manifest, Hecho::pide_autoactualizacion, Hecho::pide_comprobacion,
                             Hecho::pide_descarga, Hecho::pide_juego, Hecho::desiste, Hecho::manifest_fin,
                             Hecho::sin_autoactualizacion, Hecho::comprobado, Hecho::descargado, Hecho::pausado,
                             Hecho::error, Hecho::juego_fin, Hecho::reanuda, Hecho::avance_comprobacion,
                             Hecho::avance_descarga, Hecho::avance_actualizacion, Hecho::avance_juego};

bool es_avance(Hecho h) {
  return h == Hecho::avance_comprobacion || h == Hecho::avance_descarga || h == Hecho::avance_actualizacion ||
         h == Hecho::avance_juego;
}

bool es_peticion(Hecho h) {
  return h == Hecho::pide_manifest || h == Hecho::pide_autoactualizacion || h == Hecho::pide_comprobacion ||
         h == Hecho::pide_descarga || h == Hecho::pide_juego;
}

// Every (phase, command or event) pair: where the flow goes, or that it stays and
// the job is refused.
TEST(Flujo, TablaDeTransiciones) {
  const std::map<std::pair<Fase, Hecho>, Fase> mueve = {
      // A job starts only from an idle phase.
      {{Fase::listo, Hecho::pide_manifest}, Fase::buscando},
      {{Fase::listo, Hecho::pide_autoactualizacion}, Fase::actualizando},
      {{Fase::listo, Hecho::pide_comprobacion}, Fase::comprobando},
      {{Fase::listo, Hecho::pide_descarga}, Fase::descargando},
      {{Fase::listo, Hecho::pide_juego}, Fase::jugando},
      {{Fase::en_pausa, Hecho::pide_manifest}, Fase::buscando},
      {{Fase::en_pausa, Hecho::pide_autoactualizacion}, Fase::actualizando},
      {{Fase::en_pausa, Hecho::pide_comprobacion}, Fase::comprobando},
      {{Fase::en_pausa, Hecho::pide_descarga}, Fase::descargando},
      {{Fase::en_pausa, Hecho::pide_juego}, Fase::jugando},
      // Each job is ended only by its own events.
      {{Fase::buscando, Hecho::manifest_fin}, Fase::listo},
      {{Fase::actualizando, Hecho::sin_autoactualizacion}, Fase::listo},
      {{Fase::comprobando, Hecho::comprobado}, Fase::listo},
      {{Fase::descargando, Hecho::descargado}, Fase::listo},
      {{Fase::jugando, Hecho::juego_fin}, Fase::listo},
      // A stopped check or download leaves something to resume.
      {{Fase::comprobando, Hecho::pausado}, Fase::en_pausa},
      {{Fase::comprobando, Hecho::error}, Fase::en_pausa},
      {{Fase::descargando, Hecho::pausado}, Fase::en_pausa},
      {{Fase::descargando, Hecho::error}, Fase::en_pausa},
      // A job taken before its questions and given up: only the two that ask.
      {{Fase::descargando, Hecho::desiste}, Fase::listo},
      {{Fase::jugando, Hecho::desiste}, Fase::listo},
      // The main button on a stopped job.
      {{Fase::en_pausa, Hecho::reanuda}, Fase::listo},
      // A running job's news, in its own phase only.
      {{Fase::comprobando, Hecho::avance_comprobacion}, Fase::comprobando},
      {{Fase::descargando, Hecho::avance_descarga}, Fase::descargando},
      {{Fase::actualizando, Hecho::avance_actualizacion}, Fase::actualizando},
      {{Fase::jugando, Hecho::avance_juego}, Fase::jugando},
  };
  for (Fase f : kFases) {
    for (Hecho h : kHechos) {
      Flujo flujo(Politica::con_jugador(), f);
      const auto it = mueve.find({f, h});
      const bool movio = es_peticion(h) ? flujo.empieza(h) : flujo.sucede(h);
      SCOPED_TRACE(std::string(nombre_fase(f)) + " + " + std::string(nombre_entrada(h)));
      EXPECT_EQ(movio, it != mueve.end());
      EXPECT_EQ(flujo.fase(), it != mueve.end() ? it->second : f);
      EXPECT_EQ(flujo.turno(), movio && !es_avance(h) ? 1u : 0u) << "a step armed before must see the move";
      // Commands and events come in through their own door only.
      Flujo otro(Politica::con_jugador(), f);
      EXPECT_FALSE(es_peticion(h) ? otro.sucede(h) : otro.empieza(h));
      EXPECT_EQ(otro.fase(), f);
    }
  }
}

TEST(Flujo, UnTrabajoVuelveALaFaseDeDondeSalio) {
  Flujo flujo(Politica::con_jugador());
  ASSERT_TRUE(flujo.empieza(Hecho::pide_descarga));
  ASSERT_TRUE(flujo.sucede(Hecho::pausado));
  // A repair asked for while paused leaves the resume pending, as does a job
  // taken and given up.
  ASSERT_TRUE(flujo.empieza(Hecho::pide_comprobacion));
  EXPECT_FALSE(flujo.empieza(Hecho::pide_descarga));
  EXPECT_TRUE(flujo.sucede(Hecho::comprobado));
  EXPECT_EQ(flujo.fase(), Fase::en_pausa);
  ASSERT_TRUE(flujo.empieza(Hecho::pide_juego));
  EXPECT_TRUE(flujo.sucede(Hecho::desiste));
  EXPECT_EQ(flujo.fase(), Fase::en_pausa);
  // The main button resumes once.
  EXPECT_TRUE(flujo.sucede(Hecho::reanuda));
  EXPECT_EQ(flujo.fase(), Fase::listo);
  EXPECT_FALSE(flujo.sucede(Hecho::reanuda));
  ASSERT_TRUE(flujo.empieza(Hecho::pide_comprobacion));
  EXPECT_TRUE(flujo.sucede(Hecho::comprobado));
  EXPECT_EQ(flujo.fase(), Fase::listo);
}

TEST(Flujo, PoliticaDeCadaFinal) {
  const std::pair<Final, std::optional<int>> casos[] = {
      {Final::listo, 0},     {Final::juego_visto, 0},  {Final::error, 2},
      {Final::sin_carpeta, 2}, {Final::sin_manifest, 3}, {Final::sin_juego, 4}};
  for (auto [f, codigo] : casos) {
    EXPECT_EQ(Politica::desatendida(false).salida(f), codigo);
    EXPECT_EQ(Politica::con_jugador().salida(f), std::nullopt) << "the window stays";
  }
  EXPECT_EQ(Politica::con_jugador().tras_listo(), Politica::TrasListo::nada);
  EXPECT_EQ(Politica::desatendida(false).tras_listo(), Politica::TrasListo::salir);
  EXPECT_EQ(Politica::desatendida(true).tras_listo(), Politica::TrasListo::jugar);
  EXPECT_TRUE(Politica::con_jugador().pregunta());
  EXPECT_FALSE(Politica::desatendida(true).pregunta());
  // Whatever status comes from elsewhere (a new build's), the run ends with one of
  // its own four.
  const std::pair<int, int> ajenos[] = {{0, 0}, {2, 2}, {3, 3}, {4, 4}, {1, 2}, {5, 2}, {137, 2}, {-1, 2},
                                        {static_cast<int>(0xC0000005u), 2}};
  for (auto [de, a] : ajenos) EXPECT_EQ(salida_desatendida(de), a) << de;
}

std::size_t cuenta(const std::string& texto, const std::string& buscado) {
  std::size_t n = 0;
  for (auto i = texto.find(buscado); i != std::string::npos; i = texto.find(buscado, i + 1)) ++n;
  return n;
}

using FlujoLanzador = LanzadorPrueba;

// A check that found files arms the download 300 ms later and frees the buttons
// meanwhile: REPARAR pressed in that gap runs alone, and the download's moment
// passes without it.
TEST_F(FlujoLanzador, RepararEnLaEsperaDeLaDescargaNoDaDosTrabajos) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0 && !l->sesion().ocupado(); })) << estado_txt();
  // After a stopped job the main button checks, then downloads by itself.
  trabajo_fallido();
  clic(l->vista().b_jugar);
  ASSERT_EQ(l->sesion().flujo().fase(), Fase::comprobando);
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); })) << estado_txt();
  ASSERT_EQ(estado_txt().rfind("Instalar: 4", 0), 0u) << estado_txt();
  ASSERT_TRUE(l->vista().b_reparar->activo());
  clic(l->vista().b_reparar);
  const std::int64_t pulsado = v.ahora_ms();
  EXPECT_EQ(l->sesion().flujo().fase(), Fase::comprobando);
  EXPECT_FALSE(l->vista().b_reparar->activo());
  // Past the download's moment, and the repair over.
  ASSERT_TRUE(hasta([&] { return v.ahora_ms() > pulsado + 300 && !l->sesion().ocupado(); })) << estado_txt();
  EXPECT_EQ(estado_txt().rfind("Hay que reparar 4 archivo(s)", 0), 0u) << estado_txt();
  const std::string registro = log_txt();
  EXPECT_EQ(cuenta(registro, "descarga: 4 ficheros"), 0u) << registro;
  EXPECT_NE(registro.find("descarga tras comprobar: no se hace, el lanzador pasó a "), std::string::npos)
      << registro;
  EXPECT_FALSE(fs::exists(juego / "_retail_/Wow.exe"));
}

// A question's own loop runs timers and may pass clicks on: while "Poco espacio"
// waits, no button starts anything, and the answer starts the one download.
TEST_F(FlujoLanzador, ClicConUnaPreguntaAbiertaNoDaDosTrabajos) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0 && !l->sesion().ocupado(); })) << estado_txt();
  ent.libre = 1000;
  int abiertas = 0;
  v.durante_dialogo = [&] {
    ++abiertas;
    v.durante_dialogo = nullptr;
    for (const auto* b : {&l->vista().b_reparar, &l->vista().b_jugar, &l->vista().b_carpeta}) {
      clic(*b);
      v.avanza(400);
      EXPECT_EQ(l->sesion().flujo().fase(), Fase::descargando);
    }
  };
  v.respuestas_pregunta.push_back(true);
  clic(l->vista().b_jugar);
  EXPECT_EQ(abiertas, 1);
  ASSERT_EQ(v.dialogos().size(), 1u) << "no folder dialog, no second question";
  EXPECT_EQ(v.dialogos()[0].titulo, "Poco espacio");
  ASSERT_TRUE(hasta([&] { return estado_txt() == "Listo para jugar"; })) << estado_txt();
  const std::string registro = log_txt();
  EXPECT_EQ(cuenta(registro, "descarga: 4 ficheros"), 1u) << registro;
  EXPECT_EQ(cuenta(registro, "comprobado (completo=True)"), 0u) << registro;
  EXPECT_EQ(lee(juego / "_retail_/Wow.exe"), "MZ juego");
}

// Said no to: the flow is idle again and the buttons are the player's.
TEST_F(FlujoLanzador, PreguntaRechazadaDevuelveElFlujo) {
  cliente_basico();
  arranca({"--dir", juego.ruta().string()});
  ASSERT_TRUE(hasta([&] { return estado_txt().rfind("Instalar: 4", 0) == 0 && !l->sesion().ocupado(); })) << estado_txt();
  ent.libre = 1000;
  v.respuestas_pregunta.push_back(false);
  clic(l->vista().b_jugar);
  EXPECT_EQ(l->sesion().flujo().fase(), Fase::listo);
  EXPECT_TRUE(l->vista().b_reparar->activo());
  clic(l->vista().b_reparar);
  EXPECT_EQ(l->sesion().flujo().fase(), Fase::comprobando);
  ASSERT_TRUE(hasta([&] { return !l->sesion().ocupado(); }));
}

// The table's verdict gates: an event of a job that is not running (a stale one,
// or one no job of this phase could post) changes nothing at all, handler by
// handler: not the screen, not the flow, not what it remembers, no timer, no end.
TEST_F(FlujoLanzador, UnEventoQueLaTablaRechazaNoCambiaNada) {
  cliente_basico();
  arranca({"--auto", "--dir", juego.ruta().string()});
  const fs::path exe = juego / "bin" / "x.exe";
  const std::vector<Evento> ajenos_a_todo = {
      ev::Manifest{nullptr, "http://otro/manifest.json"},
      ev::ManifestError{"sin red", true, "5"},
      ev::Reemplazarse{exe, exe.string() + ".new"},
      ev::AutoupdateFallo{},
      ev::Relanzado{},
      ev::RelanzoFin{7},
      ev::RelanzoFallido{exe, "no arrancó"},
      ev::Fichero{"_retail_/Wow.exe"},
      ev::Descarga{10, 100, 5.0},
      ev::ServidorOcupado{30},
      ev::Descargado{},
      ev::WowOk{},
      ev::WowFallo{"no abre"},
  };
  std::vector<Evento> en_reposo = ajenos_a_todo;
  for (Evento e : {Evento{ev::Verifica{1, 2, 0.5}}, Evento{ev::Comprobado{{0}, false}}, Evento{ev::Pausado{}},
                   Evento{ev::Error{"fallo"}}}) {
    en_reposo.push_back(std::move(e));
  }
  auto ninguno_cambia = [&](const std::vector<Evento>& eventos, Fase fase) {
    for (const Evento& e : eventos) {
      SCOPED_TRACE(std::string(nombre(e)) + " en " + std::string(nombre_fase(fase)));
      const Sesion& s = l->sesion();
      ASSERT_EQ(s.flujo().fase(), fase);
      const Pantalla pantalla = s.pantalla();
      const std::uint64_t turno = s.flujo().turno();
      const auto faltan = s.flujo().faltan();
      const auto el_manifest = s.manifest();
      const std::vector<std::int64_t> temporizadores = v.temporizadores();
      const std::string registro = log_txt();
      l->sesion().atiende(e);
      EXPECT_EQ(s.pantalla(), pantalla);
      EXPECT_EQ(s.flujo().fase(), fase);
      EXPECT_EQ(s.flujo().turno(), turno);
      EXPECT_EQ(s.flujo().faltan(), faltan);
      EXPECT_EQ(s.manifest(), el_manifest);
      EXPECT_EQ(v.temporizadores(), temporizadores);
      EXPECT_FALSE(ent.codigo.has_value());
      EXPECT_NE(log_txt().find(" no cabe en " + std::string(nombre_fase(fase)), registro.size()), std::string::npos);
    }
  };
  // Held at its first check, which the manifest starts: only the check's own
  // events count.
  ent.retiene_trabajos(true);
  ASSERT_TRUE(hasta([&] { return l->sesion().flujo().fase() == Fase::comprobando; })) << estado_txt();
  ninguno_cambia(ajenos_a_todo, Fase::comprobando);
  // The check's end, the download it arms and the check after it; then, idle at
  // the end of the run, nothing but a command moves the flow.
  ent.retiene_trabajos(false);
  ASSERT_TRUE(hasta([&] { return ent.codigo.has_value(); })) << estado_txt();
  ASSERT_EQ(*ent.codigo, 0) << log_txt();
  ent.codigo.reset();
  ninguno_cambia(en_reposo, Fase::listo);
}

}  // namespace
}  // namespace tvh::prueba
