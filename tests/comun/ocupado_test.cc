// The waits at a busy server: its own Retry-After, capped, spread a little; else
// full jitter over a range that doubles up to five minutes.
#include "comun/ocupado.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tvh {
namespace {

TEST(Ocupado, SoloLoQueDiceVuelveLuego) {
  EXPECT_NE(ocupado(ErrorHttp("HTTP 503", 503)), nullptr);
  EXPECT_NE(ocupado(ErrorHttp("HTTP 429", 429)), nullptr);
  EXPECT_NE(ocupado(ErrorHttp("HTTP 408", 408)), nullptr);
  EXPECT_NE(ocupado(ErrorHttp::rechazada("conexión rechazada (x)")), nullptr);
  EXPECT_EQ(ocupado(ErrorHttp("HTTP 404", 404)), nullptr);
  EXPECT_EQ(ocupado(ErrorHttp("HTTP 500", 500)), nullptr);
  // The words alone mean nothing.
  EXPECT_EQ(ocupado(Error("HTTP 503 Service Unavailable")), nullptr);
  EXPECT_EQ(ocupado(std::runtime_error("x")), nullptr);
}

TEST(Ocupado, EsperasDelServidorYSinEl) {
  double azar = 1.0;
  EsperaOcupado e([&] { return azar; });
  const double ahora = 1792567680;
  // Never sooner than asked, at most a quarter later, never past 10 minutes.
  EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp("", 503, "8"), ahora), 10);
  azar = 0;
  EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp("", 503, "8"), ahora), 8);
  EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp("", 503, "3600"), ahora), 600);
  EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp("", 429, "Wed, 21 Oct 2026 07:29:00 GMT"), ahora), 60);
  // Without a usable one: the top of a range that doubles from 2 s to 5 min.
  azar = 1.0;
  const double techos[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (double t : techos) EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp("", 503, "pronto"), ahora), t);
  azar = 0.25;
  EsperaOcupado otra([&] { return azar; });
  EXPECT_DOUBLE_EQ(otra.siguiente(ErrorHttp("", 503, "0"), ahora), 0.5);
}

// A refused connection is a server down for a moment: soon again, on a count of
// its own that a busy answer neither raises nor starts over.
TEST(Ocupado, ConexionRechazadaConSuPropiaCuenta) {
  EXPECT_TRUE(sin_conexion(ErrorHttp::rechazada("conexión rechazada (x)")));
  EXPECT_FALSE(sin_conexion(ErrorHttp("HTTP 503", 503)));
  EXPECT_FALSE(sin_conexion(std::runtime_error("x")));
  double azar = 1.0;
  EsperaOcupado e([&] { return azar; });
  const double ahora = 1792567680;
  const double techos[] = {1, 2, 4, 8, 16, 30, 30};
  for (double t : techos) {
    EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp::rechazada(""), ahora), t);
    if (t == 4) {
      EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp("", 503, "pronto"), ahora), 2);
    }
  }
  azar = 0;
  EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp::rechazada(""), ahora), 15) << "never less than half";
  EXPECT_DOUBLE_EQ(e.siguiente(ErrorHttp("", 503, "pronto"), ahora), 0);
}

TEST(Ocupado, ElAzarDelSistemaQuedaEnSuIntervalo) {
  for (int i = 0; i < 1000; ++i) {
    const double a = azar_sistema();
    ASSERT_GE(a, 0.0);
    ASSERT_LT(a, 1.0);
  }
}

}  // namespace
}  // namespace tvh
