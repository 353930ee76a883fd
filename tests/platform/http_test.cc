// The HTTP client against a real loopback server: pull-style reads, headers as
// given, redirects, errors as one line, time-outs and cut bodies. The same cases
// run against every backend; TLS with a test authority is in http_tls_test.cc.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

using prueba::CarpetaTemporal;
using prueba::ServidorPrueba;
using prueba::error_de;
using Cronometro = std::chrono::steady_clock;

constexpr std::size_t MiB = std::size_t{1} << 20;
const std::string kAgente = "TORVENHOLD-Launcher/1.1.2 (prueba)";

double segundos_desde(Cronometro::time_point t) { return std::chrono::duration<double>(Cronometro::now() - t).count(); }

// Reads to the end in calls of at most `n` bytes; a buffer of exactly `n` lets
// AddressSanitizer catch any write past it.
std::string lee_en_trozos(RespuestaHttp& r, std::size_t n, std::string* llevado = nullptr) {
  std::string cuerpo;
  std::vector<char> trozo(n);
  for (;;) {
    std::size_t k = r.lee(trozo.data(), n);
    EXPECT_LE(k, n);
    // A return of 0 is taken as the end of the body, so `n` must be at least 1: a read of zero
    // bytes also gives 0 and would end the loop with nothing.
    if (k == 0) return cuerpo;
    cuerpo.append(trozo.data(), k);
    // Copied after each piece, so that when lee throws, the caller still has every byte delivered
    // before the failure; the return value is lost with the exception.
    if (llevado) *llevado = cuerpo;
  }
}

bool empieza(const std::string& s, const std::string& prefijo) { return s.rfind(prefijo, 0) == 0; }

class HttpTest : public ::testing::Test {
 protected:
  std::string fichero(const std::string& rel, std::size_t tamano, std::uint32_t semilla = 7) {
    std::string datos = prueba::bytes_azar(tamano, semilla);
    prueba::escribe(carpeta_ / rel, datos);
    return datos;
  }
  PeticionHttp peticion(const std::string& rel, Cabeceras cabeceras = {}, double tiempo_max = 10) {
    return {servidor_.url(rel), std::move(cabeceras), tiempo_max};
  }

  // Members are built in this order and destroyed in reverse: the server needs the folder's path
  // when it is made, and the folder must outlast it.
  CarpetaTemporal carpeta_;
  ServidorPrueba servidor_{carpeta_.ruta()};
  std::unique_ptr<ClienteHttp> cliente_ = crea_cliente_http();
};

TEST_F(HttpTest, LeeElCuerpoEnteroATrozosDeCualquierTamano) {
  struct Caso {
    std::size_t tamano, n, trozo_servidor;
  };
  // The first size is no multiple of the reads: 3 MiB is 48 times 65536, so the extra 17 bytes
  // make at least one read come back short.
  const Caso casos[] = {
      {3 * MiB + 17, 4 * MiB, 0},  // more than the whole body at once
      {3 * MiB + 17, 65536, 1000},  // many small server writes per read
      {300000, 7, 0},               // tiny reads: order across the internal buffer
      {0, 10, 0},                   // empty body
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(::testing::Message() << "tamano " << c.tamano << " n " << c.n);
    const std::string datos = fichero("datos.bin", c.tamano);
    servidor_.trocea(c.trozo_servidor);
    const std::int64_t servidos_antes = servidor_.bytes_servidos();

    auto r = cliente_->get(peticion("datos.bin"));
    EXPECT_EQ(r->estado(), 200);
    char nada = 'x';
    // Asking for zero bytes gives 0 before the body has been read and must not use any of it up:
    // the full comparison below would miss those bytes.
    EXPECT_EQ(r->lee(&nada, 0), 0u);
    EXPECT_EQ(lee_en_trozos(*r, c.n), datos);
    EXPECT_EQ(r->lee(&nada, 1), 0u) << "the end stays the end";
    // The server counts a piece just after writing it: it may trail the client a little.
    EXPECT_TRUE(prueba::espera_hasta([&] {
      return servidor_.bytes_servidos() - servidos_antes == static_cast<std::int64_t>(c.tamano);
    })) << servidor_.bytes_servidos() - servidos_antes;
  }
}

TEST_F(HttpTest, RangeYCabecerasLleganTalCual) {
  const std::string datos = fichero("carpeta con espacio/datos.bin", 5000);
  // `desde` and `hasta` are half-open, while an HTTP range includes its last byte: bytes=100-199
  // is 100 to 200 here. An end past the file is clipped, so bytes=4990-99999 gives the last 10 of
  // 5000 bytes.
  struct Caso {
    std::string range;
    int estado;
    std::size_t desde, hasta;
  };
  const Caso casos[] = {
      {"", 200, 0, 5000},
      {"bytes=100-199", 206, 100, 200},
      {"bytes=1000-", 206, 1000, 5000},
      {"bytes=4990-99999", 206, 4990, 5000},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.range);
    // Without this the requests of earlier cases would still be listed and the count of one below
    // would fail.
    servidor_.olvida_peticiones();
    Cabeceras cabeceras = {{"User-Agent", kAgente}};
    if (!c.range.empty()) cabeceras.emplace_back("Range", c.range);

    auto r = cliente_->get(peticion("carpeta%20con%20espacio/datos.bin", cabeceras));
    EXPECT_EQ(r->estado(), c.estado);
    EXPECT_EQ(lee_en_trozos(*r, 64 * 1024), datos.substr(c.desde, c.hasta - c.desde));

    auto vistas = servidor_.peticiones();
    ASSERT_EQ(vistas.size(), 1u);
    EXPECT_EQ(vistas[0].ruta, "carpeta con espacio/datos.bin");
    EXPECT_EQ(vistas[0].range, c.range);
    EXPECT_EQ(vistas[0].user_agent, kAgente);
  }
}

TEST_F(HttpTest, SigueRedireccionesConLasMismasCabeceras) {
  const std::string datos = fichero("final/datos.bin", 3000);
  // Three hops lead to the file: a to b to c to final/datos.bin, four requests in all. The Range
  // must survive each one, or the last answer would be a 200 with 3000 bytes in place of a 206
  // with 10.
  servidor_.redirige("a", "/b");             // relative
  servidor_.redirige("b", servidor_.url("c"));  // absolute
  servidor_.redirige("c", "/final/datos.bin");

  auto r = cliente_->get(peticion("a", {{"User-Agent", kAgente}, {"Range", "bytes=10-19"}}));
  EXPECT_EQ(r->estado(), 206);
  EXPECT_EQ(lee_en_trozos(*r, 4096), datos.substr(10, 10));

  auto vistas = servidor_.peticiones();
  ASSERT_EQ(vistas.size(), 4u);
  const char* rutas[] = {"a", "b", "c", "final/datos.bin"};
  for (std::size_t i = 0; i < vistas.size(); ++i) {
    EXPECT_EQ(vistas[i].ruta, rutas[i]);
    EXPECT_EQ(vistas[i].range, "bytes=10-19");
    EXPECT_EQ(vistas[i].user_agent, kAgente);
  }
}

// Both backends read a Location's odd spellings alike, as libcurl follows them:
// the HTTPS rule is judged on the address so read (http_tls_test, red_win32).
TEST_F(HttpTest, LeeLasGrafiasDeUnaRedireccionComoLibcurl) {
  const std::string datos = fichero("final/datos.bin", 300);
  const std::string hp = "127.0.0.1:" + std::to_string(servidor_.puerto()) + "/final/datos.bin";
  const std::string grafias[] = {"http:/" + hp, "http:///" + hp, "HTTP://" + hp, "\t http://" + hp + " "};
  for (const std::string& g : grafias) {
    SCOPED_TRACE(g);
    servidor_.olvida_peticiones();
    servidor_.redirige("salto", g);
    EXPECT_EQ(lee_todo(*cliente_->get(peticion("salto"))), datos);
    auto vistas = servidor_.peticiones();
    ASSERT_EQ(vistas.size(), 2u);
    EXPECT_EQ(vistas[1].ruta, "final/datos.bin");
  }
}

TEST_F(HttpTest, LosFallosSonUnErrorDeUnaLinea) {
  fichero("datos.bin", 100);
  servidor_.responde_estado("roto", 500);
  servidor_.responde_estado("prohibido", 403);
  servidor_.redirige("bucle", "/bucle");
  // The port of a server that no longer exists once the block ends: the number was valid a moment
  // ago, and a connection to it is expected to be refused.
  int puerto_cerrado = 0;
  {
    ServidorPrueba efimero(carpeta_.ruta());
    puerto_cerrado = efimero.puerto();
  }
  struct Caso {
    std::string url;
    Cabeceras cabeceras;
    // Exact; or, ending in " (", the Spanish words that come before the system's
    // own text in parentheses.
    std::string texto;
  };
  const Caso casos[] = {
      {servidor_.url("no-existe.bin"), {}, "HTTP 404 Not Found"},
      {servidor_.url("roto"), {}, "HTTP 500 Internal Server Error"},
      {servidor_.url("prohibido"), {}, "HTTP 403 Forbidden"},
      {servidor_.url("datos.bin"), {{"Range", "bytes=500-"}}, "HTTP 416 Range Not Satisfiable"},
      {servidor_.url("bucle"), {}, "demasiadas redirecciones ("},
      {"http://127.0.0.1:" + std::to_string(puerto_cerrado) + "/datos.bin", {}, "conexión rechazada ("},
      {"ftp://127.0.0.1/datos.bin", {}, "dirección no válida ("},
      {"no es una dirección", {}, "dirección no válida ("},
      // .invalid never resolves (RFC 2606).
      {"http://nombre-que-no-existe.invalid/datos.bin", {}, "no se pudo resolver el nombre ("},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.url);
    std::string texto = error_de([&] { cliente_->get({c.url, c.cabeceras, 5}); });
    if (c.texto.ends_with(" (")) {
      // The length test demands at least one character between the parentheses: `conexión
      // rechazada ()` is exactly one longer than its prefix and fails.
      EXPECT_TRUE(empieza(texto, c.texto) && texto.size() > c.texto.size() + 1 && texto.ends_with(")")) << texto;
    } else {
      EXPECT_EQ(texto, c.texto);
    }
    EXPECT_EQ(texto.find('\n'), std::string::npos) << texto;
  }
}

// A busy server is told by the error's type and its status, never by its words.
TEST_F(HttpTest, LaCausaVaEnElTipoDelError) {
  fichero("datos.bin", 100);
  servidor_.responde_estado("ocupado", 503, -1, "120");
  servidor_.responde_estado("despacio", 429, -1, "Wed, 21 Oct 2026 07:28:00 GMT");
  servidor_.responde_estado("sin-espera", 503);
  int puerto_cerrado = 0;
  {
    ServidorPrueba efimero(carpeta_.ruta());
    puerto_cerrado = efimero.puerto();
  }
  // A status of 0 stands for a refused connection, where no HTTP answer came at all; `rechazada`
  // must be true for that case and false for the rest.
  struct Caso {
    std::string url;
    int estado;  // -1: not an ErrorHttp
    std::string retry_after;
  };
  const Caso casos[] = {
      {servidor_.url("ocupado"), 503, "120"},
      {servidor_.url("despacio"), 429, "Wed, 21 Oct 2026 07:28:00 GMT"},
      {servidor_.url("sin-espera"), 503, ""},
      {servidor_.url("no-existe.bin"), 404, ""},
      {"http://127.0.0.1:" + std::to_string(puerto_cerrado) + "/datos.bin", 0, ""},
      {"http://nombre-que-no-existe.invalid/datos.bin", -1, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.url);
    // Handlers are tried in order, so ErrorHttp comes before Error. A name that does not resolve
    // must end in the second one, the other cases in the first.
    try {
      cliente_->get({c.url, {}, 5});
      ADD_FAILURE() << "no error";
    } catch (const ErrorHttp& e) {
      EXPECT_EQ(e.estado(), c.estado) << e.what();
      EXPECT_EQ(e.rechazada(), c.estado == 0);
      EXPECT_EQ(e.retry_after(), c.retry_after);
    } catch (const Error& e) {
      EXPECT_EQ(c.estado, -1) << e.what();
    }
  }
}

// The final response's headers by name in any case, and a 304 only where asked for.
TEST_F(HttpTest, CabecerasY304) {
  const std::string datos = fichero("datos.bin", 100);
  auto r = cliente_->get({servidor_.url("datos.bin"), {}, 5});
  EXPECT_EQ(r->cabecera("Content-Length"), "100");
  EXPECT_EQ(r->cabecera("content-length"), "100");
  EXPECT_EQ(r->cabecera("X-No-Existe"), "");
  EXPECT_EQ(lee_en_trozos(*r, 1000), datos);

  servidor_.responde_estado("igual", 304);
  PeticionHttp p{servidor_.url("igual"), {{"If-None-Match", "\"x\""}}, 5};
  try {
    cliente_->get(p);
    ADD_FAILURE() << "a 304 not asked for is a failure";
  } catch (const ErrorHttp& e) {
    EXPECT_EQ(e.estado(), 304);
  }
  // The same request, now admitting a 304, must return a response with an empty body where it
  // threw before.
  p.admite_no_modificado = true;
  auto r304 = cliente_->get(p);
  EXPECT_EQ(r304->estado(), 304);
  char buf[16];
  EXPECT_EQ(r304->lee(buf, sizeof buf), 0u);
}

// A mirror's user and password never reach a log line or a message.
TEST(UrlSinCredenciales, SoloSeQuitaElUsuario) {
  const std::pair<const char*, const char*> casos[] = {
      {"https://u:clave@espejo.example/files/", "https://espejo.example/files/"},
      {"http://u@espejo.example:8080/x?a=b@c", "http://espejo.example:8080/x?a=b@c"},
      {"https://u:cl@ve@espejo.example", "https://espejo.example"},
      {"//u:p@cdn.example/f", "//cdn.example/f"},
      {"https://espejo.example/a@b", "https://espejo.example/a@b"},
      {"https://espejo.example", "https://espejo.example"},
      {"files/a@b", "files/a@b"},
      {"", ""},
  };
  for (const auto& [url, sin] : casos) EXPECT_EQ(url_sin_credenciales(url), sin) << url;
}

TEST(RetryAfter, SegundosOFechaHttp) {
  // 2026-10-21 07:28:00 UTC.
  const double fecha = 1792567680;
  // An empty `segundos` means the value could not be used, which differs from 0, no wait. Dates
  // count from `fecha`: 07:28:30 less 07:28:00 is 30. A date gone by gives 0, and a huge number is
  // cut to 86400, one day.
  struct Caso {
    const char* valor;
    std::optional<double> segundos;
  } const casos[] = {
      {"120", 120},
      {" 0 ", 0},
      {"99999999999", 86400},
      {"Wed, 21 Oct 2026 07:28:30 GMT", 30},
      {"Wednesday, 21-Oct-26 07:29:00 GMT", 60},
      {"Wed Oct 21 07:28:10 2026", 10},
      {"Wed, 21 Oct 2026 07:27:00 GMT", 0},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"mañana", std::nullopt},
      {"Wed, 32 Oct 2026 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2026 07:28:00 GMT", std::nullopt},
  };
  for (const Caso& c : casos) EXPECT_EQ(segundos_retry_after(c.valor, fecha), c.segundos) << c.valor;
}

TEST_F(HttpTest, UnaEsperaMasLargaQueElPlazoFalla) {
  const std::string datos = fichero("lento.bin", MiB);
  const std::int64_t tras_bytes[] = {-1, 0, 65536};
  for (std::int64_t tras : tras_bytes) {
    SCOPED_TRACE(tras);
    servidor_.limpia_fallos();
    servidor_.estanca("lento.bin", tras, 5000);
    const auto inicio = Cronometro::now();
    std::string llevado;
    std::string texto = error_de([&] {
      auto r = cliente_->get(peticion("lento.bin", {}, 0.3));
      lee_en_trozos(*r, 4096, &llevado);
    });
    EXPECT_EQ(texto, "tiempo de espera agotado (0.3 s)");
    // max turns -1 into 0: cast to an unsigned size, -1 would become the largest value and substr
    // would return the whole file.
    EXPECT_EQ(llevado, datos.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(tras, 0))));
    const double tardado = segundos_desde(inicio);
    // The lower bound leaves a little room under 0.3 s for timer rounding; the upper one, far
    // below the 5 s stall, shows that the client gave up by itself.
    EXPECT_GE(tardado, 0.28);
    EXPECT_LT(tardado, 1.2);
  }
}

TEST_F(HttpTest, EsperasCortasYUnLectorOcupadoNoAgotanElPlazo) {
  // Stalls each shorter than the time-out but longer together, and a caller that
  // stops reading while the transfer is paused.
  const std::string datos = fichero("datos.bin", 4 * MiB);
  // Three stalls of 150 ms make 450 ms, over the 300 ms limit if they were added up; each byte
  // that arrives has to restart the count.
  servidor_.estanca("datos.bin", -1, 150);
  servidor_.estanca("datos.bin", 100000, 150);
  servidor_.estanca("datos.bin", 3 * MiB, 150);
  auto r = cliente_->get(peticion("datos.bin", {}, 0.3));
  std::string cuerpo(10, '\0');
  ASSERT_EQ(r->lee(cuerpo.data(), 10), 10u);
  // 450 ms without a read, again past the limit: time in which the caller does not ask must not
  // count against the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  cuerpo += lee_en_trozos(*r, 256 * 1024);
  EXPECT_EQ(cuerpo, datos);
}

// The idle time-out restarts with every byte: a body that drips must be cut by the
// stall watch, which counts only the time spent waiting on the server.
TEST_F(HttpTest, GoteoSeCortaPeroUnLectorLentoNo) {
  const std::string datos = fichero("goteo.bin", 4096);
  servidor_.trocea(1);
  // Forty stalls of 25 ms, one after each of the first 40 bytes, make a drip of about a second.
  // Each gap is far below the 10 s time-out, but 0.2 s brings some 8 bytes, well under 1 KiB.
  for (int i = 1; i <= 40; ++i) servidor_.estanca("goteo.bin", i, 25, 1);
  PeticionHttp p = peticion("goteo.bin");
  p.ventana_lenta = 0.2;
  auto inicio = std::chrono::steady_clock::now();
  auto r = cliente_->get(p);
  EXPECT_EQ(error_de([&] { lee_en_trozos(*r, 4096); }), "conexión casi detenida: menos de 1 KiB en 0.2 s");
  EXPECT_LT(segundos_desde(inicio), 0.9);

  // Now the server sends freely and `p` keeps its 0.2 s window; the 300 ms sleep below is longer
  // than that, but it is the reader's delay and must not cut the body.
  servidor_.trocea(0);
  servidor_.limpia_fallos();
  r = cliente_->get(p);
  std::string cuerpo(100, '\0');
  ASSERT_EQ(r->lee(cuerpo.data(), 100), 100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cuerpo += lee_en_trozos(*r, 4096);
  EXPECT_EQ(cuerpo, datos);
}

// A server that sends a little now and then passes the stall watch for ever; the
// floor on throughput over a longer window cuts it.
TEST_F(HttpTest, CaudalPorDebajoDelMinimoSeCorta) {
  fichero("lento.bin", 64 * 1024);
  servidor_.trocea(1024);
  // At least 20 ms for each KiB is at most 50 KiB/s, half the floor set below: in a window of 0.3
  // s some 15 KiB arrive where 30 are needed.
  for (int i = 1; i <= 60; ++i) servidor_.estanca("lento.bin", i * 1024, 20, 1);
  PeticionHttp p = peticion("lento.bin");
  p.ventana_caudal = 0.3;
  p.caudal_minimo = 100 * 1024;
  auto r = cliente_->get(p);
  EXPECT_EQ(error_de([&] { lee_en_trozos(*r, 4096); }), "conexión demasiado lenta: menos de 100 KiB/s durante 0.3 s");
}

TEST_F(HttpTest, LeeTodoTieneTecho) {
  // One byte over 1 MiB. The limit is inclusive: 1048576 refuses this body and 1048577, used at
  // the end, lets it through whole.
  const std::string datos = fichero("grande.bin", 1048577);
  EXPECT_EQ(error_de([&] { lee_todo(*cliente_->get(peticion("grande.bin")), 1048576); }),
            "respuesta demasiado grande (más de 1 MiB)");
  try {
    lee_todo(*cliente_->get(peticion("grande.bin")), 1048576);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.causa(), Causa::demasiado_grande);
  }
  EXPECT_EQ(lee_todo(*cliente_->get(peticion("grande.bin")), 1048577), datos);
}

TEST_F(HttpTest, UnCuerpoCortadoHaceFallarLee) {
  const std::string datos = fichero("datos.bin", MiB);
  const std::int64_t cortes[] = {0, 100000};
  for (std::int64_t k : cortes) {
    SCOPED_TRACE(k);
    servidor_.limpia_fallos();
    servidor_.corta_en("datos.bin", k);
    // The cut falls in the body, after the status, so get succeeds even with `k` at 0 and the
    // error comes out of lee.
    auto r = cliente_->get(peticion("datos.bin"));
    EXPECT_EQ(r->estado(), 200);
    std::string llevado;
    std::string texto = error_de([&] { lee_en_trozos(*r, 8192, &llevado); });
    EXPECT_TRUE(empieza(texto, "conexión cortada antes del final (") && texto.ends_with(")")) << texto;
    EXPECT_EQ(llevado, datos.substr(0, static_cast<std::size_t>(k)));
    // A later read must throw again: returning 0 would pass for a normal end and make the cut body
    // look complete.
    EXPECT_THROW(lee_en_trozos(*r, 8192), Error) << "the failure stays a failure";
  }
}

TEST_F(HttpTest, DestruirLaRespuestaAMitadEsInmediato) {
  const std::int64_t tamano = std::int64_t{1} << 30;  // sparse: costs no disk
  { std::ofstream(carpeta_ / "grande.bin", std::ios::binary); }
  std::filesystem::resize_file(carpeta_ / "grande.bin", static_cast<std::uintmax_t>(tamano));

  auto r = cliente_->get(peticion("grande.bin"));
  std::vector<char> trozo(MiB);
  ASSERT_GT(r->lee(trozo.data(), trozo.size()), 0u);
  const auto inicio = Cronometro::now();
  r.reset();
  EXPECT_LT(segundos_desde(inicio), 0.2);
  // The server notices the closed connection instead of pushing the whole file.
  EXPECT_LT(servidor_.bytes_servidos(), tamano / 4);
}

TEST_F(HttpTest, VariosHilosConSusPropiasRespuestas) {
  const std::string datos = fichero("datos.bin", 4 * MiB);
  servidor_.trocea(100000);
  // Each thread writes its own element and the main thread reads them after join, so no lock is
  // needed.
  std::string partes[4];
  std::vector<std::thread> hilos;
  for (std::size_t i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest by reference, since
    // the joins come before those objects go.
    hilos.emplace_back([&, i] {
      // The end is inclusive, hence the -1: part 1 asks for bytes=1048576-2097151.
      const std::string range = "bytes=" + std::to_string(i * MiB) + "-" + std::to_string((i + 1) * MiB - 1);
      try {
        auto r = cliente_->get(peticion("datos.bin", {{"Range", range}}));
        partes[i] = lee_en_trozos(*r, 50000);
      } catch (const Error& e) {
        // An exception leaving a thread's function would end the whole process; kept as text, this
        // one makes the comparison fail instead.
        partes[i] = e.what();
      }
    });
  }
  for (auto& h : hilos) h.join();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(partes[i] == datos.substr(i * MiB, MiB)) << "part " << i;
}

// The fault injection that the engine's tests rely on, seen through the client.
TEST_F(HttpTest, ElServidorDePruebaInyectaSusFallos) {
  const std::string datos = fichero("datos.bin", 1000);
  auto pide = [&](const std::string& range) {
    auto r = cliente_->get(peticion("datos.bin", {{"Range", range}}));
    return std::pair{r->estado(), lee_en_trozos(*r, 300)};
  };

  servidor_.ignora_range("datos.bin", 1);
  EXPECT_EQ(pide("bytes=100-"), std::pair(200, datos));
  EXPECT_EQ(pide("bytes=100-"), std::pair(206, datos.substr(100))) << "spent after one use";

  servidor_.corrompe("datos.bin", 110, 120, 1);
  auto [estado, cuerpo] = pide("bytes=100-");
  EXPECT_EQ(estado, 206);
  ASSERT_EQ(cuerpo.size(), 900u);
  for (std::size_t i = 0; i < cuerpo.size(); ++i) {
    // The corrupted span counts from the start of the file, end excluded: file bytes 110 to 119
    // are body bytes 10 to 19, as the body starts at 100.
    const bool alterado = i >= 10 && i < 20;
    EXPECT_EQ(cuerpo[i] != datos[100 + i], alterado) << "byte " << i;
  }
  EXPECT_EQ(pide("bytes=0-"), std::pair(206, datos));
}

}  // namespace
}  // namespace tvh
