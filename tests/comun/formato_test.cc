#include "comun/formato.h"

#include <gtest/gtest.h>

namespace tvh {
namespace {

TEST(Bonito, Tabla) {
  const std::pair<double, const char*> casos[] = {
      {0, "0 B"},           {999.9, "999 B"},           {1000, "1,0 KB"},
      {1250, "1,2 KB"},     {1350, "1,4 KB"},           {999999, "1000,0 KB"},
      {67108864, "67,1 MB"}, {130000000000, "130,0 GB"}, {2500000000000, "2500,0 GB"},
      {25000000, "25,0 MB"}, {3400000000, "3,4 GB"},     {1050, "1,1 KB"} /* 1.05 is just above half */,
  };
  for (auto [n, esperado] : casos) EXPECT_EQ(bonito(n), esperado) << n;
}

TEST(Tiempo, Tabla) {
  const std::pair<double, const char*> casos[] = {
      {0, "0 s"},         {59.9, "59 s"},         {60, "1 min"},         {3599, "59 min"},
      {3600, "1 h 00 min"}, {3725, "1 h 02 min"}, {90061, "25 h 01 min"}, {344, "5 min"},
  };
  for (auto [s, esperado] : casos) EXPECT_EQ(tiempo(s), esperado) << s;
}

}  // namespace
}  // namespace tvh
