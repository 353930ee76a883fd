// The speed shown: the last seconds' bytes kept, not the average since the start.
#include "engine/velocidad.h"

#include <gtest/gtest.h>

namespace tvh {
namespace {

TEST(VelocidadReciente, LaDeLosUltimosSegundos) {
  VelocidadReciente v(5, 100, 0);
  // Young: since the start, over 0.1 s at least.
  EXPECT_DOUBLE_EQ(v.anota(100, 0), 0);
  EXPECT_DOUBLE_EQ(v.anota(100.05, 1000), 10000);
  double t = 100.05;
  std::int64_t n = 1000;
  // 20 s at 1 MB/s, then 20 s at 100 KB/s (a limit, a slower store): within the
  // window of the change the shown speed is the new one, not the average.
  double ultima = 0;
  for (int i = 0; i < 40; ++i) {
    t += 0.5;
    n += 500'000;
    ultima = v.anota(t, n);
  }
  EXPECT_NEAR(ultima, 1e6, 1e6 * 0.01);
  for (int i = 0; i < 12; ++i) {
    t += 0.5;
    n += 50'000;
    ultima = v.anota(t, n);
  }
  EXPECT_NEAR(ultima, 1e5, 1e5 * 0.01);
  // Bytes thrown away are taken back from the counter: never a negative speed.
  EXPECT_DOUBLE_EQ(v.anota(t + 0.5, n - 10'000'000), 0);
}

}  // namespace
}  // namespace tvh
