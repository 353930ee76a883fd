#include <gtest/gtest.h>

#include <thread>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "tests/engine/descarga_fixture.h"

namespace tvh::prueba {
namespace {

using Transferencia = TiendaPrueba;

TEST_F(Transferencia, LeeExactamenteNContandoProgreso) {
  std::string datos = bytes_azar(100, 1);
  escribe(tienda / "f", datos);
  servidor.trocea(7);
  auto m = motor();
  auto r = m->peticion(servidor.url("f"));
  std::int64_t cuenta = 0;
  EXPECT_TRUE(m->lee(*r, 0, cuenta).empty());
  m->pausa();  // a read of zero bytes neither reads nor looks at the flag
  EXPECT_TRUE(m->lee(*r, 0, cuenta).empty());
  auto m2 = motor();
  auto r2 = m2->peticion(servidor.url("f"));
  auto b = m2->lee(*r2, 100, cuenta);
  EXPECT_EQ(std::string(b.begin(), b.end()), datos);
  EXPECT_EQ(cuenta, 100);
  EXPECT_EQ(m2->avance().hechos, 100);
  EXPECT_EQ(m2->avance().bajados, 100);
  ASSERT_EQ(servidor.peticiones_de("f").size(), 2u);
  EXPECT_EQ(servidor.peticiones_de("f")[1].user_agent, "TORVENHOLD-Launcher/1.1.2");
  EXPECT_EQ(servidor.peticiones_de("f")[1].range, "");
}

TEST_F(Transferencia, RangoConDesplazamientosDe64Bits) {
  {
    Fichero f(tienda / "grande", Fichero::Modo::crear);
    f.fija_longitud(157286400);  // 150 MiB, sparse
  }
  auto m = motor();
  auto r = m->peticion(servidor.url("grande"), std::make_pair(std::int64_t{67108864}, std::int64_t{134217727}));
  EXPECT_EQ(r->estado(), 206);
  EXPECT_EQ(rangos("grande"), (std::vector<std::string>{"bytes=67108864-134217727"}));
}

TEST_F(Transferencia, ServidorQueIgnoraRange) {
  escribe(tienda / "f", bytes_azar(5000, 2));
  servidor.ignora_range("f");
  auto m = motor();
  try {
    m->peticion(servidor.url("f"), std::make_pair(std::int64_t{0}, std::int64_t{99}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "el servidor de descargas no acepta Range");
  }
}

TEST_F(Transferencia, CuerpoCortoSeDeshaceDelProgresoPeroNoDeLoBajado) {
  escribe(tienda / "f", bytes_azar(10, 3));
  auto m = motor();
  std::int64_t cuenta = 0;
  try {
    auto r = m->peticion(servidor.url("f"));
    m->lee(*r, 20, cuenta);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "conexion cortada");
  }
  EXPECT_EQ(cuenta, 10);
  EXPECT_EQ(m->avance().hechos, 10);
  m->deshaz(cuenta);
  EXPECT_EQ(cuenta, 0);
  EXPECT_EQ(m->avance().hechos, 0);
  EXPECT_EQ(m->avance().bajados, 10);
}

TEST_F(Transferencia, EstadosDeErrorYTiempoAgotado) {
  escribe(tienda / "f", bytes_azar(4096, 4));
  servidor.responde_estado("f", 404, 1);
  auto m = motor(0.3);
  try {
    m->peticion(servidor.url("f"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  servidor.estanca("f", 100, 2000, 1);
  std::int64_t cuenta = 0;
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_THROW(
      {
        auto r = m->peticion(servidor.url("f"));
        m->lee(*r, 4096, cuenta);
      },
      Error);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1500));
}

// Each byte restarts the idle time-out; a server dripping them must still be cut.
TEST_F(Transferencia, GoteoSeCortaComoEstancado) {
  escribe(tienda / "f", bytes_azar(4096, 6));
  servidor.trocea(1);
  for (int i = 1; i <= 40; ++i) servidor.estanca("f", i, 25, 1);
  auto m = motor(30, 0.2);
  std::int64_t cuenta = 0;
  auto inicio = std::chrono::steady_clock::now();
  try {
    auto r = m->peticion(servidor.url("f"));
    m->lee(*r, 4096, cuenta);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "conexión casi detenida: menos de 1 KiB en 0.2 s");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(900));
}

TEST_F(Transferencia, PausaDuranteLaLectura) {
  escribe(tienda / "f", bytes_azar(2 * 1048576, 5));
  servidor.retiene("f", 300000, 1);
  auto m = motor();
  std::int64_t cuenta = 0;
  auto r = m->peticion(servidor.url("f"));
  // Paused with the transfer under way: bytes read, the rest held back.
  std::thread pausa([&] {
    espera_hasta([&] { return m->avance().bajados >= 262144 && servidor.retenidas() == 1; },
                 std::chrono::seconds(60));
    m->pausa();
    servidor.suelta();
  });
  EXPECT_THROW(m->lee(*r, 2 * 1048576, cuenta), Pausado);
  pausa.join();
  EXPECT_GT(cuenta, 0);
  EXPECT_LT(cuenta, 2 * 1048576);
  m->deshaz(cuenta);
  EXPECT_EQ(m->avance().hechos, 0);
}

}  // namespace
}  // namespace tvh::prueba
