/*
 * Checks the queue that carries events from worker threads to a consumer, where an event is a
 * variant with one alternative per kind. One test posts from several threads while the main thread
 * drains the queue, and the other sends one event of each kind through it and looks at order,
 * fields and log names.
 */
#include "comun/eventos.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <thread>

namespace tvh {
namespace {

TEST(ColaEventos, VariosProductoresConservanSuOrden) {
  ColaEventos cola;
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h) {
    hilos.emplace_back([&, h] {
      // The fields serve as labels here: hecho carries the thread's number and total its running
      // count, so the consumer can follow each producer separately.
      for (std::int64_t i = 0; i < 1000; ++i) cola.pon(ev::Descarga{std::int64_t{h}, i, 0.5});
    });
  }
  // Starting at -1 makes 0 the first total expected from each thread. Order is required within a
  // producer only, not between producers.
  std::vector<std::int64_t> ultimo(4, -1);
  std::size_t vistos = 0;
  auto consume = [&](const Evento& e) {
    const auto& d = std::get<ev::Descarga>(e);
    auto h = static_cast<std::size_t>(d.hecho);
    EXPECT_EQ(d.total, ultimo[h] + 1);
    ultimo[h] = d.total;
    EXPECT_DOUBLE_EQ(d.velocidad, 0.5);
    ++vistos;
  };
  // Runs while the producers are still posting, taking one event and then the whole batch, so both
  // ways of emptying the queue must keep the order when mixed.
  while (vistos < 4000) {
    if (auto e = cola.toma()) consume(*e);
    for (const Evento& e : cola.toma_todos()) consume(e);
  }
  for (auto& h : hilos) h.join();
  EXPECT_FALSE(cola.toma().has_value());
}

// Every kind, mixed in one queue: taken back in posting order with its fields, and
// named in the log as it always was.
TEST(ColaEventos, TiposMezcladosEnOrdenConSusNombres) {
  const std::pair<Evento, const char*> casos[] = {
      {ev::Comprobado{{3, 1}, true}, "comprobado"},
      {ev::Verifica{5, 0, 1.5}, "verifica"},
      {ev::Manifest{nullptr, "https://x/m.json"}, "manifest"},
      {ev::ManifestError{"503", true, "42"}, "manifest_error"},
      {ev::Servidor{true, "h"}, "servidor"},
      {ev::BajaLanzador{1, 2}, "baja_lanzador"},
      {ev::Reemplazarse{"a.exe", "a.exe.new"}, "reemplazarse"},
      {ev::AutoupdateFallo{}, "autoupdate_fallo"},
      {ev::Relanzado{}, "relanzado"},
      {ev::RelanzoFin{3}, "relanzo_fin"},
      {ev::RelanzoFallido{"a.exe", "no arranca"}, "relanzo_fallido"},
      {ev::Fichero{"Data/a.mpq"}, "fichero"},
      {ev::Descarga{1, 2, 3.0}, "descarga"},
      {ev::ServidorOcupado{7}, "servidor_ocupado"},
      {ev::Apartado{"WTF/Account", ".tvh/apartado/f/WTF/Account"}, "apartado"},
      {ev::Descargado{}, "descargado"},
      {ev::ErrorLectura{"Data/a.mpq"}, "error_lectura"},
      {ev::Pausado{}, "pausado"},
      {ev::Error{"mal"}, "error"},
      {ev::WowOk{}, "wow_ok"},
      {ev::WowFallo{"no"}, "wow_fallo"},
      {ev::OtroArranque{}, "otro_arranque"},
  };
  // A new kind stops the build until it gets a row here. This only compares counts; the set of
  // indices below shows that no kind is repeated, and both together prove full coverage.
  static_assert(std::size(casos) == std::variant_size_v<Evento>, "one case per kind");
  ColaEventos cola;
  // The events are const here, so the queue gets copies and the table stays intact for the
  // comparison.
  for (const auto& [e, n] : casos) cola.pon(e);
  auto todos = cola.toma_todos();
  ASSERT_EQ(todos.size(), std::size(casos));
  std::set<std::size_t> tipos;
  for (std::size_t i = 0; i < todos.size(); ++i) {
    tipos.insert(todos[i].index());
    EXPECT_EQ(todos[i].index(), casos[i].first.index()) << i;
    EXPECT_STREQ(nombre(todos[i]), casos[i].second) << i;
  }
  EXPECT_EQ(tipos.size(), std::size(casos)) << "every kind once";
  EXPECT_EQ(std::get<ev::Comprobado>(todos[0]).faltan, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_TRUE(std::get<ev::Comprobado>(todos[0]).completo);
  EXPECT_EQ(std::get<ev::Verifica>(todos[1]).hecho, 5);
  EXPECT_DOUBLE_EQ(std::get<ev::Verifica>(todos[1]).segundos, 1.5);
  EXPECT_EQ(std::get<ev::ManifestError>(todos[3]).retry_after, "42");
  // The second event is a Verifica, and asking a variant for another alternative throws.
  EXPECT_THROW(std::get<ev::Error>(todos[1]), std::bad_variant_access);
  EXPECT_TRUE(cola.toma_todos().empty());
}

}  // namespace
}  // namespace tvh
