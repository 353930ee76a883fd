#include <gtest/gtest.h>

#include <thread>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "tests/engine/descarga_fixture.h"

namespace tvh::prueba {
namespace {

using Transferencia = TiendaPrueba;

// The text a download of `e` fails with.
std::string fallo_de(Motor& m, std::uint32_t e) {
  try {
    m.descargar({e});
  } catch (const Error& err) {
    return err.what();
  }
  return "(sin fallo)";
}

TEST_F(Transferencia, LeeExactamenteElCuerpoContandoProgreso) {
  std::string datos = bytes_azar(100, 1);
  Json e = publica("f", datos, false);
  // An empty file is no read at all.
  Json vacio = publica("vacio", "", false);
  servidor.trocea(7);
  auto m = motor();
  m->descargar({indice(e), indice(vacio)});
  EXPECT_EQ(lee(juego / "f"), datos);
  EXPECT_EQ(lee(juego / "vacio"), "");
  EXPECT_EQ(m->avance().hechos, 100);
  EXPECT_EQ(m->avance().bajados, 100);
  EXPECT_EQ(m->avance().total, 100);
  ASSERT_EQ(servidor.peticiones_de("f").size(), 1u);
  EXPECT_EQ(servidor.peticiones_de("f")[0].user_agent, "TORVENHOLD-Launcher/1.1.2");
  EXPECT_EQ(servidor.peticiones_de("f")[0].range, "");
}

// A chunk past 64 MiB of a file of 150 MiB (sparse on both sides): the only one
// that differs, asked for by its 64-bit offsets.
TEST_F(Transferencia, RangoConDesplazamientosDe64Bits) {
  constexpr std::int64_t kGrande = 67108864, kTam = 157286400;
  manifest["chunk"] = kGrande;
  for (const fs::path& p : {tienda / "grande", juego / "grande"}) {
    Fichero f(p, Fichero::Modo::crear);
    f.fija_longitud(kTam);
  }
  {
    Fichero f(tienda / "grande", Fichero::Modo::leer_escribir);
    f.escribe_en(kGrande + 5, "x", 1);
  }
  const std::string ceros(static_cast<std::size_t>(kGrande), '\0');
  std::string segundo = ceros;
  segundo[5] = 'x';
  const std::string ultimo(static_cast<std::size_t>(kTam - 2 * kGrande), '\0');
  Json e{{"path", "grande"},
         {"size", kTam},
         {"md5", md5_fichero(tienda / "grande")},
         {"chunks", {md5_hex(ceros), md5_hex(segundo), md5_hex(ultimo)}}};
  manifest["files"].push_back(e);
  motor()->descargar({indice(e)});
  EXPECT_EQ(rangos("grande"), (std::vector<std::string>{"bytes=67108864-134217727"}));
  EXPECT_EQ(md5_fichero(juego / "grande"), e["md5"]);
}

TEST_F(Transferencia, CuerpoCortoSeDeshaceDelProgresoPeroNoDeLoBajado) {
  const std::string datos = bytes_azar(100, 3);
  Json e = publica("f", datos, false);
  // The store holds a file shorter than the manifest says: its whole body ends early.
  escribe(tienda / "f", datos.substr(0, 10));
  auto m = motor();
  EXPECT_EQ(fallo_de(*m, indice(e)), "no se pudo descargar f");
  EXPECT_EQ(lineas_log().front(), "f: intento 1: conexion cortada");
  EXPECT_EQ(m->avance().hechos, 0);
  EXPECT_EQ(m->avance().guardados, 0);
  EXPECT_EQ(m->avance().bajados, 5 * 10);
}

TEST_F(Transferencia, EstadosDeErrorYTiempoAgotado) {
  Json e = publica("f", bytes_azar(4096, 4), false);
  servidor.responde_estado("f", 404, 1);
  // Faults apply to every request they are armed for: the first one answers 404
  // before any body, the second stalls.
  servidor.estanca("f", 100, 2000, 2);
  auto m = motor(0.3);
  auto inicio = std::chrono::steady_clock::now();
  m->descargar({indice(e)});
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1500));
  const auto l = lineas_log();
  ASSERT_EQ(l.size(), 2u) << testing::PrintToString(l);
  EXPECT_NE(l[0].find("404"), std::string::npos) << l[0];
  EXPECT_EQ(l[1].rfind("f: intento 2: ", 0), 0u) << l[1];
}

// Each byte restarts the idle time-out; a server dripping them must still be cut.
TEST_F(Transferencia, GoteoSeCortaComoEstancado) {
  Json e = publica("f", bytes_azar(4096, 6), false);
  servidor.trocea(1);
  for (int i = 1; i <= 40; ++i) servidor.estanca("f", i, 25, 1);
  auto m = motor(30, 0.2);
  auto inicio = std::chrono::steady_clock::now();
  m->descargar({indice(e)});
  EXPECT_EQ(lineas_log().front(), "f: intento 1: conexión casi detenida: menos de 1 KiB en 0.2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1500));
}

TEST_F(Transferencia, PausaDuranteLaLectura) {
  Json e = publica("f", bytes_azar(2 * 1048576, 5), false);
  servidor.retiene("f", 300000, 1);
  auto m = motor();
  // Paused with the transfer under way: bytes read, the rest held back.
  std::thread pausa([&] {
    espera_hasta([&] { return m->avance().bajados >= 262144 && servidor.retenidas() == 1; },
                 std::chrono::seconds(60));
    m->pausa();
    servidor.suelta();
  });
  EXPECT_THROW(m->descargar({indice(e)}), Pausado);
  pausa.join();
  EXPECT_GT(m->avance().bajados, 0);
  EXPECT_LT(m->avance().bajados, 2 * 1048576);
  EXPECT_EQ(m->avance().hechos, 0);
  EXPECT_FALSE(fs::exists(juego / "f.part"));
}

}  // namespace
}  // namespace tvh::prueba
