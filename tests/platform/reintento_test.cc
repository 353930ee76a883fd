// The plan on which file operations wait out another program's brief hold.
#include "platform/reintento.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

TEST(Reintento, EsperasQueSeDoblanHastaElTope) {
  prueba::RelojFalso reloj;
  // First wait, longest wait, total and clock. Five doubling waits from 0.01 to 0.16 add up to
  // 0.31; the next would be 0.32 and is capped at 0.25. Ten of those leave 0.19 for the last: 16
  // waits, 17 attempts.
  Espera espera({0.01, 0.25, 3.0, &reloj});
  int intentos = 1;
  while (espera.otra()) ++intentos;
  const std::vector<double> e = reloj.esperas();
  ASSERT_GE(e.size(), 6u);
  const double primeras[] = {0.01, 0.02, 0.04, 0.08, 0.16, 0.25};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(e[i], primeras[i]) << i;
  // The last wait is left out, being cut to what remains.
  for (std::size_t i = 6; i + 1 < e.size(); ++i) EXPECT_DOUBLE_EQ(e[i], 0.25) << i;
  EXPECT_NEAR(std::accumulate(e.begin(), e.end(), 0.0), 3.0, 1e-9) << "the last wait fills the plan exactly";
  EXPECT_NEAR(espera.esperado(), 3.0, 1e-9);
  EXPECT_EQ(intentos, static_cast<int>(e.size()) + 1);
  EXPECT_FALSE(espera.otra()) << "spent stays spent";
  EXPECT_EQ(reloj.esperas().size(), e.size());
}

TEST(Reintento, PlanDelProcesoParaLosFicheros) {
  const PlanEspera antes = plan_espera_ficheros();
  EXPECT_DOUBLE_EQ(antes.total, 3.0);
  prueba::RelojFalso reloj;
  // Two waits of 0.05 use up the total of 0.1, so the third call refuses.
  fija_plan_espera_ficheros({0.05, 0.05, 0.1, &reloj});
  Espera espera;
  EXPECT_TRUE(espera.otra());
  EXPECT_TRUE(espera.otra());
  EXPECT_FALSE(espera.otra());
  EXPECT_EQ(reloj.esperas(), (std::vector<double>{0.05, 0.05}));
  // The plan is shared by the process and points at this test's clock, so it must be put back
  // before `reloj` is destroyed.
  fija_plan_espera_ficheros(antes);
  // Nothing to wait: the first refusal is the answer.
  Espera nada({0.01, 0.25, 0.0, &reloj});
  EXPECT_FALSE(nada.otra());
}

}  // namespace
}  // namespace tvh
