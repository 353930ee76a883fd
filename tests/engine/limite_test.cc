// The download speed limit: a token bucket on the caller's clock, driven here by
// virtual workers over virtual time, as the engine's workers drive it.
#include "engine/limite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace tvh {
namespace {

constexpr std::size_t kLectura = 262144;

// Workers that read as the engine does (a piece, pay it, wait in steps of at most
// 0.1 s), each over a network of its own speed, in virtual time: always the worker
// whose moment comes first acts. Returns each worker's bytes received before `hasta`.
struct Simulacion {
  LimiteDescarga& limite;
  std::vector<double> redes;  // bytes a second each worker's server gives; 0: no bound
  std::vector<double> t;
  std::vector<double> turno;
  std::vector<bool> esperando;
  std::vector<std::int64_t> bytes;
  std::vector<std::size_t> leyendo;  // bytes of the read under way; 0: none
  // Called once at each virtual time it passes, in order.
  std::vector<std::pair<double, std::function<void()>>> sucesos{};

  Simulacion(LimiteDescarga& l, std::vector<double> r)
      : limite(l), redes(std::move(r)), t(redes.size(), 0), turno(redes.size(), 0), esperando(redes.size(), false),
        bytes(redes.size(), 0), leyendo(redes.size(), 0) {}

  void corre(double hasta) {
    for (;;) {
      const auto w = static_cast<std::size_t>(std::min_element(t.begin(), t.end()) - t.begin());
      const double ahora = t[w];
      if (ahora >= hasta) return;
      while (!sucesos.empty() && sucesos.front().first <= ahora) {
        sucesos.front().second();
        sucesos.erase(sucesos.begin());
      }
      double s = 0;
      if (esperando[w]) {
        s = limite.falta(turno[w], ahora);
      } else if (leyendo[w] == 0) {
        // The read itself takes what the server's speed asks (a little at least).
        leyendo[w] = limite.pieza(kLectura);
        t[w] += redes[w] > 0 ? static_cast<double>(leyendo[w]) / redes[w] : 1e-5;
        continue;
      } else {
        const auto n = static_cast<std::int64_t>(leyendo[w]);
        leyendo[w] = 0;
        bytes[w] += n;
        s = limite.toma(n, ahora, turno[w]);
      }
      esperando[w] = s > 0;
      if (s > 0) t[w] += std::min(s, 0.1);
    }
  }
  std::int64_t total() const {
    std::int64_t n = 0;
    for (std::int64_t b : bytes) n += b;
    return n;
  }
};

TEST(LimiteDescarga, SinLimiteNoFrenaNada) {
  LimiteDescarga l;
  double turno = -1;
  EXPECT_EQ(l.kib(), 0);
  EXPECT_EQ(l.pieza(kLectura), kLectura);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(l.toma(std::int64_t{1} << 30, 5, turno), 0.0);
  EXPECT_EQ(l.falta(turno, 5), 0.0);
  l.pon_kib(-3);
  EXPECT_EQ(l.kib(), 0);
  l.pon_kib(std::int64_t{1} << 40);
  EXPECT_EQ(l.kib(), LimiteDescarga::kMaximoKib);
}

// Within 5 % over 10 s at any limit, four workers sharing it.
TEST(LimiteDescarga, ExactoEnDiezSegundos) {
  for (std::int64_t kib : {8, 64, 1000, 4096, 100000}) {
    LimiteDescarga l;
    l.pon_kib(kib);
    Simulacion s(l, {0, 0, 0, 0});
    s.corre(10);
    const double esperado = static_cast<double>(kib) * 1024 * 10;
    EXPECT_NEAR(static_cast<double>(s.total()), esperado, esperado * 0.05) << kib << " KiB/s";
    // And smooth: the first second too, beyond the one piece each worker reads
    // before it pays.
    LimiteDescarga l2;
    l2.pon_kib(kib);
    Simulacion s2(l2, {0, 0, 0, 0});
    s2.corre(1);
    EXPECT_LE(static_cast<double>(s2.total()), esperado / 10 * 1.02 + 4.0 * static_cast<double>(l2.pieza(kLectura)))
        << kib << " KiB/s";
  }
}

// Fair: workers whose servers are all fast enough get the same share; one with a
// slow server gets what it can and the others share the rest.
TEST(LimiteDescarga, RepartidoEntreLosHilos) {
  LimiteDescarga l;
  l.pon_kib(4096);
  Simulacion s(l, {0, 0, 0, 0});
  s.corre(10);
  const auto total = static_cast<double>(s.total());
  for (std::int64_t b : s.bytes) EXPECT_NEAR(static_cast<double>(b), total / 4, total * 0.03);

  LimiteDescarga l2;
  l2.pon_kib(4096);
  Simulacion lenta(l2, {0, 0, 0, 100 * 1024});
  lenta.corre(10);
  // Its reads take 2 s each: four of them end within the 10 s.
  EXPECT_GE(lenta.bytes[3], 4 * static_cast<std::int64_t>(l2.pieza(kLectura)));
  EXPECT_NEAR(static_cast<double>(lenta.total()), 4096.0 * 1024 * 10, 4096.0 * 1024 * 10 * 0.05);
}

// Changed while the workers wait: the new limit holds from then on; lifted, at once
// nothing waits.
TEST(LimiteDescarga, CambiaMientrasSeDescarga) {
  LimiteDescarga l;
  l.pon_kib(1024);
  Simulacion s(l, {0, 0, 0, 0});
  s.corre(5);
  const std::int64_t primeros = s.total();
  l.pon_kib(4096);
  s.corre(10);
  EXPECT_NEAR(static_cast<double>(primeros), 1024.0 * 1024 * 5, 1024.0 * 1024 * 5 * 0.05);
  EXPECT_NEAR(static_cast<double>(s.total() - primeros), 4096.0 * 1024 * 5, 4096.0 * 1024 * 5 * 0.05);

  LimiteDescarga lento;
  lento.pon_kib(8);
  double turno = 0;
  EXPECT_GT(lento.toma(1 << 20, 100, turno), 60.0) << "a megabyte at 8 KiB/s";
  lento.pon_kib(0);
  EXPECT_EQ(lento.falta(turno, 100.1), 0.0);
}

}  // namespace
}  // namespace tvh
