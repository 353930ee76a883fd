// The loopback test server seen from a bare socket: what each fault puts on the
// wire, byte for byte, the same on every transport.
#include "tests/soporte/servidor_prueba.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "tests/soporte/cliente_crudo.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;

// estado stays 0 when no complete head arrived. cerrada tells whether the connection had ended by
// the time reading stopped.
struct RespuestaCruda {
  int estado = 0;
  std::map<std::string, std::string> cabeceras;  // names in lower case
  std::string cuerpo;
  bool cerrada = false;
};

// extra holds whole header lines, each with its own \r\n, because the blank line that ends the
// head can follow it directly.
std::string peticion(const std::string& ruta, const std::string& extra = "", bool cerrar = true) {
  return "GET " + ruta + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + (cerrar ? "Connection: close\r\n" : "") +
         "\r\n";
}

// Reads until `condicion` holds on what arrived, the connection ends, or 5 s pass.
void lee_hasta(ClienteCrudo& c, std::string& llegado, const std::function<bool(const std::string&)>& condicion) {
  // Each wait is 50 ms so the limit is noticed soon. Running out of time is not reported here;
  // what is missing shows in the caller's checks.
  const auto fin = Cronometro::now() + 5s;
  while (!condicion(llegado) && !c.cerrado() && Cronometro::now() < fin) llegado += c.recibe(50ms);
}

// One response: the head, then the body up to Content-Length or the end of the connection.
RespuestaCruda lee_respuesta(ClienteCrudo& c) {
  std::string llegado;
  lee_hasta(c, llegado, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  RespuestaCruda r;
  const auto fin_cabeza = llegado.find("\r\n\r\n");
  if (fin_cabeza == std::string::npos) {
    r.cerrada = c.cerrado();
    return r;
  }
  // The +2 keeps the last header's \r\n, so the loop below finds an end for every line.
  const std::string cabeza = llegado.substr(0, fin_cabeza + 2);
  // The three digits after the first space: HTTP/1.1 206 gives 206.
  r.estado = std::stoi(cabeza.substr(cabeza.find(' ') + 1, 3));
  for (auto pos = cabeza.find("\r\n") + 2; pos < cabeza.size();) {
    const auto fin_linea = cabeza.find("\r\n", pos);
    const std::string l = cabeza.substr(pos, fin_linea - pos);
    pos = fin_linea + 2;
    std::string nombre = l.substr(0, l.find(':'));
    for (char& ch : nombre) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Only the first colon separates, so a Location with colons stays whole; a repeated header
    // keeps its last value.
    r.cabeceras[nombre] = l.substr(l.find_first_not_of(' ', l.find(':') + 1));
  }
  // Part of the body may have come along with the head, and it counts towards largo.
  r.cuerpo = llegado.substr(fin_cabeza + 4);
  const auto largo = static_cast<std::size_t>(std::stoll(r.cabeceras["content-length"]));
  // A cut body never reaches largo; the wait then ends when the connection closes, or after 5 s.
  lee_hasta(c, r.cuerpo, [&](const std::string& s) { return s.size() >= largo; });
  r.cerrada = c.cerrado();
  return r;
}

class ServidorPruebaTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so datos_ is ready although declared below, and
  // each test finds its 1000 bytes in f.bin.
  ServidorPruebaTest() { escribe(carpeta_ / "f.bin", datos_); }
  CarpetaTemporal carpeta_;
  const std::string datos_ = bytes_azar(1000, 3);
};

TEST_F(ServidorPruebaTest, RespondeSegunRangeYFallos) {
  // The same XOR as Cuerpo applies, with offsets in the file and not in the range.
  auto alterado = [&](std::size_t a, std::size_t b) {
    std::string s = datos_;
    for (std::size_t i = a; i < b; ++i) s[i] ^= static_cast<char>(0x5A);
    return s;
  };
  struct Caso {
    std::string nombre;
    std::function<void(ServidorPrueba&)> fallo;
    std::string ruta, range;
    int estado;
    std::string content_range, location;
    // The announced length, which for a cut is larger than the body that arrives.
    std::size_t content_length;
    std::string cuerpo;
  };
  // The cut counts body bytes, so 7 on bytes=10- lets file bytes 10 to 16 through. The piece size
  // must leave no trace: 498 bytes at 7 make 71 full pieces and one of 1, and the body is
  // unchanged.
  const std::vector<Caso> casos = {
      {"entero", {}, "/f.bin", "", 200, "", "", 1000, datos_},
      {"trozo", {}, "/f.bin", "bytes=100-199", 206, "bytes 100-199/1000", "", 100, datos_.substr(100, 100)},
      {"sufijo", {}, "/f.bin", "bytes=-10", 206, "bytes 990-999/1000", "", 10, datos_.substr(990)},
      {"abierto", {}, "/f.bin", "bytes=995-", 206, "bytes 995-999/1000", "", 5, datos_.substr(995)},
      {"fuera", {}, "/f.bin", "bytes=1000-", 416, "bytes */1000", "", 22, "range no satisfacible\n"},
      {"falta", {}, "/no.bin", "", 404, "", "", 10, "no existe\n"},
      {"corte", [](ServidorPrueba& s) { s.corta_en("f.bin", 50); }, "/f.bin", "", 200, "", "", 1000,
       datos_.substr(0, 50)},
      {"corte en trozo", [](ServidorPrueba& s) { s.corta_en("f.bin", 7); }, "/f.bin", "bytes=10-", 206,
       "bytes 10-999/1000", "", 990, datos_.substr(10, 7)},
      {"corrupcion", [](ServidorPrueba& s) { s.corrompe("f.bin", 10, 20); }, "/f.bin", "bytes=5-29", 206,
       "bytes 5-29/1000", "", 25, alterado(10, 20).substr(5, 25)},
      {"redirige", [](ServidorPrueba& s) { s.redirige("f.bin", "/otro.bin"); }, "/f.bin", "", 302, "",
       "/otro.bin", 9, "redirige\n"},
      {"estado", [](ServidorPrueba& s) { s.responde_estado("f.bin", 503); }, "/f.bin", "bytes=0-9", 503, "", "",
       11, "estado 503\n"},
      {"ignora range", [](ServidorPrueba& s) { s.ignora_range("f.bin"); }, "/f.bin", "bytes=0-9", 200, "", "",
       1000, datos_},
      {"trocea", [](ServidorPrueba& s) { s.trocea(7); }, "/f.bin", "bytes=3-500", 206, "bytes 3-500/1000", "",
       498, datos_.substr(3, 498)},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // A new server per case, so no fault or recorded request carries over.
    ServidorPrueba servidor(carpeta_.ruta());
    if (caso.fallo) caso.fallo(servidor);
    ClienteCrudo c(servidor.puerto());
    c.envia(peticion(caso.ruta, caso.range.empty() ? "" : "Range: " + caso.range + "\r\n"));
    RespuestaCruda r = lee_respuesta(c);
    EXPECT_EQ(r.estado, caso.estado);
    // operator[] yields an empty string for an absent header, which is what the table holds for
    // it.
    EXPECT_EQ(r.cabeceras["content-range"], caso.content_range);
    EXPECT_EQ(r.cabeceras["location"], caso.location);
    EXPECT_EQ(r.cabeceras["content-length"], std::to_string(caso.content_length));
    EXPECT_EQ(r.cuerpo, caso.cuerpo);
    if (r.cuerpo.size() < caso.content_length) {
      EXPECT_TRUE(r.cerrada) << "a cut body ends the connection";
    }
    const auto vistas = servidor.peticiones();
    ASSERT_EQ(vistas.size(), 1u);
    EXPECT_EQ("/" + vistas[0].ruta, caso.ruta);
    EXPECT_EQ(vistas[0].range, caso.range);
  }
}

TEST_F(ServidorPruebaTest, SirveVariasPeticionesPorConexionYLasRegistra) {
  escribe(carpeta_ / "sub" / "con espacio.bin", "hola");
  ServidorPrueba servidor(carpeta_.ruta());
  ClienteCrudo c(servidor.puerto());
  // Without Connection: close the connection stays open for the second request; %20 must come back
  // decoded in ruta.
  c.envia(peticion("/sub/con%20espacio.bin", "User-Agent: TVH/1 (prueba)\r\n", false));
  RespuestaCruda r1 = lee_respuesta(c);
  EXPECT_EQ(r1.estado, 200);
  EXPECT_EQ(r1.cuerpo, "hola");
  ASSERT_FALSE(r1.cerrada);
  c.envia(peticion("/f.bin", "Range: bytes=0-99\r\n"));
  RespuestaCruda r2 = lee_respuesta(c);
  EXPECT_EQ(r2.estado, 206);
  EXPECT_EQ(r2.cuerpo, datos_.substr(0, 100));

  const auto vistas = servidor.peticiones();
  ASSERT_EQ(vistas.size(), 2u);
  EXPECT_EQ(vistas[0].ruta, "sub/con espacio.bin");
  EXPECT_EQ(vistas[0].range, "");
  EXPECT_EQ(vistas[0].user_agent, "TVH/1 (prueba)");
  EXPECT_EQ(vistas[1].ruta, "f.bin");
  EXPECT_EQ(vistas[1].range, "bytes=0-99");
  EXPECT_EQ(servidor.peticiones_de("f.bin").size(), 1u);
  // Bodies only: 4 bytes of hola plus 100 of the range.
  EXPECT_EQ(servidor.bytes_servidos(), 104);
  // The second response asked for the end of the connection.
  lee_hasta(c, r2.cuerpo, [](const std::string&) { return false; });
  EXPECT_TRUE(c.cerrado());
}

TEST_F(ServidorPruebaTest, EstancaAntesDelEstadoYTrasNBytes) {
  {
    ServidorPrueba servidor(carpeta_.ruta());
    servidor.estanca("f.bin", -1, 400, 1);
    ClienteCrudo c(servidor.puerto());
    const auto inicio = Cronometro::now();
    c.envia(peticion("/f.bin"));
    // 250 ms is well inside the 400 ms stall, and the -1 offset holds back even the status line.
    EXPECT_EQ(c.recibe(250ms), "") << "nothing before the stall ends";
    RespuestaCruda r = lee_respuesta(c);
    // inicio is taken before sending, so the whole stall falls inside the interval.
    EXPECT_GE(Cronometro::now() - inicio, 350ms);
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.cuerpo, datos_);
  }
  {
    ServidorPrueba servidor(carpeta_.ruta());
    servidor.estanca("f.bin", 100, 400, 1);
    ClienteCrudo c(servidor.puerto());
    c.envia(peticion("/f.bin"));
    std::string llegado;
    // Counts what follows the head, and 0 until the head is complete.
    auto bytes_de_cuerpo = [](const std::string& s) {
      const auto fin = s.find("\r\n\r\n");
      return fin == std::string::npos ? 0 : s.size() - fin - 4;
    };
    lee_hasta(c, llegado, [&](const std::string& s) { return bytes_de_cuerpo(s) >= 100; });
    // Exactly 100, because a piece never runs past the next stall.
    EXPECT_EQ(bytes_de_cuerpo(llegado), 100u);
    EXPECT_EQ(c.recibe(250ms), "") << "the body pauses after 100 bytes";
    lee_hasta(c, llegado, [&](const std::string& s) { return bytes_de_cuerpo(s) >= 1000; });
    // The head's length is not fixed, so the body is taken from the end.
    EXPECT_EQ(llegado.substr(llegado.size() - 1000), datos_);
  }
}

TEST_F(ServidorPruebaTest, DestruirloDuranteEstancamientosEsInmediato) {
  // Held by pointer so that the destruction can be timed on its own.
  auto servidor = std::make_unique<ServidorPrueba>(carpeta_.ruta());
  servidor->estanca("f.bin", -1, 60000, 1);
  servidor->estanca("f.bin", 10, 60000, 1);
  ClienteCrudo antes(servidor->puerto()), durante(servidor->puerto());
  antes.envia(peticion("/f.bin"));
  // Makes sure the first request has arrived before the second is sent.
  ASSERT_TRUE(espera_hasta([&] { return servidor->peticiones().size() == 1; }));
  durante.envia(peticion("/f.bin"));
  std::string llegado;
  lee_hasta(durante, llegado, [](const std::string& s) { return s.size() >= s.find("\r\n\r\n") + 4 + 10; });
  ASSERT_NE(llegado.find("\r\n\r\n"), std::string::npos);

  const auto inicio = Cronometro::now();
  servidor.reset();
  // A 60 s stall is pending, so this holds only if stopping wakes it.
  EXPECT_LT(Cronometro::now() - inicio, 500ms);
  for (ClienteCrudo* c : {&antes, &durante}) {
    std::string resto;
    // The condition is never true, so this reads until the connection ends or 5 s pass.
    lee_hasta(*c, resto, [](const std::string&) { return false; });
    EXPECT_TRUE(c->cerrado());
  }
}

}  // namespace
}  // namespace tvh::prueba
