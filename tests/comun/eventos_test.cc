#include "comun/eventos.h"

#include <gtest/gtest.h>

#include <thread>

namespace tvh {
namespace {

TEST(ColaEventos, VariosProductoresConservanSuOrden) {
  ColaEventos cola;
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h) {
    hilos.emplace_back([&, h] {
      for (std::int64_t i = 0; i < 1000; ++i) cola.pon("descarga", {std::int64_t{h}, i, 0.5});
    });
  }
  std::vector<std::int64_t> ultimo(4, -1);
  std::size_t vistos = 0;
  auto consume = [&](const Evento& e) {
    auto h = static_cast<std::size_t>(e.entero(0));
    EXPECT_EQ(e.entero(1), ultimo[h] + 1);
    ultimo[h] = e.entero(1);
    EXPECT_DOUBLE_EQ(e.real(2), 0.5);
    ++vistos;
  };
  while (vistos < 4000) {
    if (auto e = cola.toma()) consume(*e);
    for (const Evento& e : cola.toma_todos()) consume(e);
  }
  for (auto& h : hilos) h.join();
  EXPECT_FALSE(cola.toma().has_value());
}

TEST(ColaEventos, ValoresPorPosicion) {
  ColaEventos cola;
  cola.pon("comprobado", {Json::array({Json{{"path", "a"}}}), true});
  cola.pon("verifica", {std::int64_t{5}, std::int64_t{0}, 1.5});
  auto todos = cola.toma_todos();
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[0].json(0)[0]["path"], "a");
  EXPECT_TRUE(todos[0].booleano(1));
  EXPECT_DOUBLE_EQ(todos[1].real(0), 5.0);
  EXPECT_THROW(todos[1].texto(0), std::bad_variant_access);
}

}  // namespace
}  // namespace tvh
