// Runs the real tvh-publica and tvh-instala, as an operator and a support person
// would, against the loopback file server: a fresh install gives byte-identical
// files, and a repair after one damaged chunk fetches that chunk alone.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/consola.h"
#include "platform/ficheros.h"
#include "platform/md5.h"
#include "platform/servicios.h"
#include "tests/soporte/claves_prueba.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

constexpr std::int64_t kTrozo = 1048576;

// Carriage returns not ending a line (Windows ends lines with CR LF): a line
// rewritten in place.
std::size_t reescrituras(const std::string& salida) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < salida.size(); ++i) n += salida[i] == '\r' && (i + 1 == salida.size() || salida[i + 1] != '\n');
  return n;
}

struct Publicado {
  std::string rel;
  std::string datos;
};

TEST(Instala, InstalaIdenticoYReparaSoloElTrozoDanado) {
  CarpetaTemporal t;
  // Names with a space and non-ASCII letters must survive the command line and
  // every file call.
  const std::vector<Publicado> ficheros = {
      {"_retail_/Data/data.000", bytes_azar(static_cast<std::size_t>(5 * kTrozo + 1234), 7)},
      {"_retail_/Interface/Añadidos/léeme ahora.txt", "contenido\r\n"},
      {"_retail_/vacío.bin", ""},
      {"_retail_/Wow.exe", bytes_azar(70000, 8)},
  };
  const fs::path publicados = t / "srv" / "files";
  for (const auto& f : ficheros) escribe(publicados / ruta_de_utf8(f.rel), f.datos);
  ResultadoProceso pub = ejecuta(TVH_PUBLICA,
                                 {"--carpeta", utf8_de_ruta(publicados), "--salida", utf8_de_ruta(t / "srv" / "manifest.json"),
                                  "--trozo", std::to_string(kTrozo), "--base-url", "files/", "--version", "1"},
                                 {}, 120);
  ASSERT_EQ(pub.codigo, 0) << pub.error;

  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego ñ";
  const std::vector<std::string> orden = {"--manifest", servidor.url("manifest.json"), "--dir", utf8_de_ruta(juego),
                                          "--log", utf8_de_ruta(t / "instala.log")};
  ResultadoProceso r = ejecuta(TVH_INSTALA, orden, {}, 300);
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
  for (const auto& f : ficheros) EXPECT_EQ(lee(juego / ruta_de_utf8(f.rel)), f.datos) << f.rel;
  // Its output is not a terminal: plain lines a log can hold.
  EXPECT_NE(r.salida.find("descargando _retail_/Data/data.000"), std::string::npos) << r.salida;
  EXPECT_EQ(reescrituras(r.salida), 0u) << r.salida;

  // One byte of chunk 2 changed behind the cache's back: only a full re-read sees it.
  const fs::path grande = juego / "_retail_" / "Data" / "data.000";
  const Atributos antes = atributos(grande);
  {
    Fichero f(grande, Fichero::Modo::leer_escribir);
    f.escribe_en(2 * kTrozo + 10, "X", 1);
    f.cierra();
  }
  fija_hora_ns(grande, antes.mtime_ns);
  servidor.olvida_peticiones();

  std::vector<std::string> reparar = orden;
  reparar.push_back("--reparar");
  r = ejecuta(TVH_INSTALA, reparar, {}, 300);
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
  EXPECT_EQ(lee(grande), ficheros[0].datos);
  // The file's block map, and of the file only the changed block.
  auto pedidas = servidor.peticiones_de("files/_retail_/Data/data.000");
  ASSERT_EQ(pedidas.size(), 1u);
  EXPECT_EQ(pedidas[0].range, "bytes=" + std::to_string(2 * kTrozo) + "-" + std::to_string(2 * kTrozo + 131071));
  for (const auto& p : servidor.peticiones()) {
    EXPECT_TRUE(p.ruta == "manifest.json" || p.ruta == "files/_retail_/Data/data.000" ||
                p.ruta.rfind("manifest.json.mapas/", 0) == 0)
        << p.ruta;
  }

  // Another installer holds the folder: this one touches nothing and ends with 2.
  {
    std::unique_ptr<Cerrojo> otro = Cerrojo::intenta(juego / ".tvh" / "cerrojo");
    ASSERT_NE(otro, nullptr);
    fs::remove(grande);
    r = ejecuta(TVH_INSTALA, orden, {}, 300);
  }
  EXPECT_EQ(r.codigo, 2) << r.salida;
  EXPECT_NE(lee(t / "instala.log").find("ERROR: otro programa está instalando en esta carpeta"), std::string::npos);
  EXPECT_FALSE(fs::exists(grande));
}

// An operator's own client published with --enlaza: its files are hard links of
// the published objects, which players still fetch. A repair of that client
// rebuilds each file it changes in a file of its own: the objects keep their bytes.
TEST(Instala, ReparaUnClienteEnlazadoConLaPublicacionSinTocarla) {
  CarpetaTemporal t;
  const std::string v1 = bytes_azar(static_cast<std::size_t>(3 * kTrozo), 51);
  std::string v2 = v1;
  v2[kTrozo + 3] = static_cast<char>(v2[kTrozo + 3] ^ 1);
  const fs::path cliente = t / "cliente", nuevo = t / "nuevo", srv = t / "srv";
  escribe(cliente / "_retail_" / "Data" / "data.000", v1);
  escribe(cliente / "_retail_" / "Wow.exe", "exe");
  escribe(nuevo / "_retail_" / "Data" / "data.000", v2);
  escribe(nuevo / "_retail_" / "Wow.exe", "exe");
  fs::create_directories(srv);
  ServidorPrueba servidor(srv);
  auto publica = [&](const fs::path& carpeta, const std::string& salida, const std::string& version, bool enlaza) {
    std::vector<std::string> a = {"--carpeta", utf8_de_ruta(carpeta), "--salida", utf8_de_ruta(srv / salida),
                                  "--por-contenido", utf8_de_ruta(srv), "--base-url", servidor.url(), "--trozo",
                                  std::to_string(kTrozo), "--version", version};
    if (enlaza) a.push_back("--enlaza");
    ResultadoProceso r = ejecuta(TVH_PUBLICA, a, {}, 120);
    ASSERT_EQ(r.codigo, 0) << r.error;
  };
  publica(cliente, "v1.json", "1", true);
  publica(nuevo, "manifest.json", "2", false);
  const std::string md5_v1 = md5_hex(v1), md5_v2 = md5_hex(v2);
  const fs::path objeto = srv / "objetos" / md5_v1.substr(0, 2) / md5_v1;
  ASSERT_EQ(identidad(objeto)->enlaces, 2u);

  ResultadoProceso r = ejecuta(TVH_INSTALA,
                               {"--manifest", servidor.url("manifest.json"), "--dir", utf8_de_ruta(cliente), "--log",
                                utf8_de_ruta(t / "instala.log"), "--reparar"},
                               {}, 300);
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
  EXPECT_EQ(lee(cliente / "_retail_" / "Data" / "data.000"), v2);
  EXPECT_EQ(lee(objeto), v1);
  EXPECT_EQ(identidad(objeto)->enlaces, 1u);
  // Only what changed travels (the changed block of chunk 1).
  auto pedidas = servidor.peticiones_de("objetos/" + md5_v2.substr(0, 2) + "/" + md5_v2);
  ASSERT_EQ(pedidas.size(), 1u);
  EXPECT_EQ(pedidas[0].range.rfind("bytes=" + std::to_string(kTrozo) + "-", 0), 0u) << pedidas[0].range;
  EXPECT_NE(lee(t / "instala.log").find("se rehace en un archivo propio"), std::string::npos);
}

// A player who skips a version ends with the same folder as one who took every
// version: what a skipped version deleted is deleted too.
// Patch day: eight installers at once against a server that turns two requests
// in three away with 503 and Retry-After: 1. Every one waits its turn and ends
// with the same, whole client.
TEST(Instala, OchoALaVezContraUnServidorQueSeQuitaCarga) {
  CarpetaTemporal t;
  const std::map<std::string, std::string> ficheros = {
      {"_retail_/Data/data.000", bytes_azar(static_cast<std::size_t>(2 * kTrozo + 77), 21)},
      {"_retail_/Wow.exe", bytes_azar(30000, 22)},
      {"_retail_/léeme.txt", "hola\r\n"},
  };
  for (const auto& [rel, datos] : ficheros) escribe(t / "srv" / "files" / ruta_de_utf8(rel), datos);
  ResultadoProceso pub = ejecuta(TVH_PUBLICA,
                                 {"--carpeta", utf8_de_ruta(t / "srv" / "files"), "--salida",
                                  utf8_de_ruta(t / "srv" / "manifest.json"), "--trozo", std::to_string(kTrozo),
                                  "--base-url", "files/", "--version", "1"},
                                 {}, 120);
  ASSERT_EQ(pub.codigo, 0) << pub.error;

  ServidorPrueba servidor(t / "srv");
  servidor.sobrecarga(3, "1");
  constexpr int kClientes = 8;
  std::vector<ResultadoProceso> resultados(kClientes);
  {
    std::vector<std::thread> hilos;
    for (int i = 0; i < kClientes; ++i) {
      hilos.emplace_back([&, i] {
        const std::string n = std::to_string(i);
        resultados[static_cast<std::size_t>(i)] =
            ejecuta(TVH_INSTALA,
                    {"--manifest", servidor.url("manifest.json"), "--dir", utf8_de_ruta(t / ("juego" + n)), "--log",
                     utf8_de_ruta(t / ("instala" + n + ".log")), "--hilos", "1"},
                    {}, 300);
      });
    }
    for (auto& h : hilos) h.join();
  }
  std::map<std::string, std::string> esperado = {{"_retail_", "/"}, {"_retail_/Data", "/"}};
  for (const auto& [rel, datos] : ficheros) esperado[rel] = md5_hex(datos);
  for (int i = 0; i < kClientes; ++i) {
    const std::string n = std::to_string(i);
    const std::string registro = lee(t / ("instala" + n + ".log"));
    EXPECT_EQ(resultados[static_cast<std::size_t>(i)].codigo, 0) << resultados[static_cast<std::size_t>(i)].salida
                                                                  << registro;
    EXPECT_EQ(arbol_instalado(t / ("juego" + n)), esperado) << i;
    EXPECT_NE(registro.find("servidor ocupado (HTTP 503"), std::string::npos) << registro;
  }
  // Two in three were turned away (each client's six requests that count came
  // through), and none of that cost an attempt.
  EXPECT_GE(servidor.peticiones().size(), 3u * 6 * kClientes - 2);
}

TEST(Instala, OpcionesMalEscritasSeRechazan) {
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {"--hilos", "x"}, {"--hilos", "-1"}, {"--minutos-ocupado", "0"}, {"--minutos-ocupado", "2m"},
           {"--limite-kib", "x"}, {"--limite-kib", "-4"}}) {
    std::vector<std::string> orden = {"--manifest", "http://127.0.0.1:9/manifest.json", "--dir", "/nunca"};
    orden.insert(orden.end(), extra.begin(), extra.end());
    ResultadoProceso r = ejecuta(TVH_INSTALA, orden, {}, 60);
    EXPECT_EQ(r.codigo, 2) << extra[0] << " " << extra[1];
    EXPECT_NE(r.error.find(extra[0]), std::string::npos) << r.error;
  }
}

TEST(Instala, SaltarseUnaVersionDejaLoMismo) {
  CarpetaTemporal t;
  const std::string grande = bytes_azar(static_cast<std::size_t>(4 * kTrozo + 99), 11);
  std::string grande2 = grande, grande3 = grande;
  grande2[static_cast<std::size_t>(kTrozo) + 5] ^= 1;
  grande3 = grande2;
  grande3[static_cast<std::size_t>(3 * kTrozo) + 5] ^= 1;
  using Version = std::map<std::string, std::string>;
  const std::vector<Version> versiones = {
      {{"keep.txt", "k"}, {"B.txt", "b1"}, {"C.txt", "c1"}, {"dir/viejo.dat", "viejo"}, {"Data/grande.bin", grande}},
      {{"keep.txt", "k"}, {"C.txt", "c2"}, {"E.txt", "e"}, {"Data/grande.bin", grande2}},
      {{"keep.txt", "k"}, {"B.txt", "b3"}, {"E.txt", "e"}, {"Data/grande.bin", grande3}},
  };
  for (std::size_t v = 0; v < versiones.size(); ++v) {
    const fs::path carpeta = t / "srv" / ("v" + std::to_string(v + 1));
    for (const auto& [rel, datos] : versiones[v]) escribe(carpeta / "files" / rel, datos);
    std::vector<std::string> args = {"--carpeta", utf8_de_ruta(carpeta / "files"), "--salida",
                                     utf8_de_ruta(carpeta / "manifest.json"), "--trozo", std::to_string(kTrozo),
                                     "--base-url", "files/", "--version", std::to_string(v + 1)};
    if (v > 0) args.insert(args.end(), {"--anterior", utf8_de_ruta(t / "srv" / ("v" + std::to_string(v)) / "manifest.json")});
    ResultadoProceso pub = ejecuta(TVH_PUBLICA, args, {}, 120);
    ASSERT_EQ(pub.codigo, 0) << pub.error;
  }
  EXPECT_NE(lee(t / "srv" / "v3" / "manifest.json").find("\"dir/viejo.dat\""), std::string::npos)
      << "deleted by v2, still deleted by v3";

  ServidorPrueba servidor(t / "srv");
  auto instala = [&](const fs::path& juego, int version) {
    ResultadoProceso r = ejecuta(TVH_INSTALA,
                                 {"--manifest", servidor.url("v" + std::to_string(version) + "/manifest.json"), "--dir",
                                  utf8_de_ruta(juego), "--log", utf8_de_ruta(t / "instala.log")},
                                 {}, 300);
    ASSERT_EQ(r.codigo, 0) << "v" << version << ": " << r.salida << lee(t / "instala.log");
  };
  for (int v : {1, 2, 3}) instala(t / "cada-version", v);
  for (int v : {1, 3}) instala(t / "saltando", v);

  std::map<std::string, std::string> esperado = {{"Data", "/"}, {"dir", "/"}};
  for (const auto& [rel, datos] : versiones[2]) esperado[rel] = md5_hex(datos);
  EXPECT_EQ(arbol_instalado(t / "cada-version"), esperado);
  EXPECT_EQ(arbol_instalado(t / "saltando"), esperado);
}

// Publishes `ficheros` under srv/<nombre> with tvh-publica (`extra`: its further
// options); the manifest's address on `servidor` is srv/<nombre>/manifest.json.
void publica_en(const fs::path& srv, const std::string& nombre, const std::map<std::string, std::string>& ficheros,
                std::vector<std::string> extra = {}) {
  const fs::path c = srv / nombre;
  for (const auto& [rel, datos] : ficheros) escribe(c / "files" / ruta_de_utf8(rel), datos);
  std::vector<std::string> args = {"--carpeta", utf8_de_ruta(c / "files"), "--salida", utf8_de_ruta(c / "manifest.json"),
                                   "--trozo", std::to_string(kTrozo), "--base-url", "files/"};
  args.insert(args.end(), extra.begin(), extra.end());
  ResultadoProceso pub = ejecuta(TVH_PUBLICA, args, {}, 120);
  ASSERT_EQ(pub.codigo, 0) << pub.error;
}

// The window's sequence, without it: the version marker after an install, and no
// repair while the game runs (the folder is left as it was, exit 2).
TEST(Instala, MarcaLaVersionYNoReparaConElJuegoAbierto) {
  CarpetaTemporal t;
  const std::string datos = bytes_azar(static_cast<std::size_t>(2 * kTrozo + 10), 31);
  publica_en(t / "srv", "v", {{"_retail_/Data/data.000", datos}, {"_retail_/Wow.exe", "MZ"}}, {"--version", "7.3"});
  ServidorPrueba servidor(t / "srv");
  const fs::path juego = t / "juego";
  std::vector<std::string> orden = {"--manifest", servidor.url("v/manifest.json"), "--dir", utf8_de_ruta(juego),
                                    "--log", utf8_de_ruta(t / "instala.log")};
  ResultadoProceso r = ejecuta(TVH_INSTALA, orden, {}, 300);
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
  EXPECT_EQ(lee(juego / ".tvh" / "version.txt"), "7.3");
  EXPECT_NE(r.salida.find("Listo para jugar"), std::string::npos) << r.salida;

  const fs::path grande = juego / "_retail_" / "Data" / "data.000";
  const Atributos antes = atributos(grande);
  {
    Fichero f(grande, Fichero::Modo::leer_escribir);
    f.escribe_en(kTrozo + 3, "X", 1);
    f.cierra();
  }
  fija_hora_ns(grande, antes.mtime_ns);
  const std::string danado = lee(grande);
  orden.push_back("--reparar");
  // A stand-in game of another folder: the player's game runs.
  fs::copy_file(TVH_CONECTOR_PRUEBA, t / "Wow.exe");
  std::unique_ptr<Proceso> partida = lanza_vigilado(t / "Wow.exe", {"60000"}, t.ruta());
  struct AlFinal {
    Proceso& p;
    ~AlFinal() { p.mata(); }
  } al_final{*partida};
  ASSERT_TRUE(espera_hasta([] { return proceso_en_marcha("Wow.exe"); }));
  r = ejecuta(TVH_INSTALA, orden, {}, 300);
  partida->mata();
  EXPECT_EQ(r.codigo, 2) << r.salida;
  EXPECT_NE(r.salida.find("Cierra el juego antes de reparar o actualizar"), std::string::npos) << r.salida;
  EXPECT_EQ(lee(grande), danado) << "nothing written while the game runs";
  ASSERT_TRUE(espera_hasta([] { return !proceso_en_marcha("Wow.exe"); }));
  r = ejecuta(TVH_INSTALA, orden, {}, 300);
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
  EXPECT_EQ(lee(grande), datos);
}

// Built with a key, tvh-instala takes only a manifest signed by it, and never one
// older than it took for that folder: 3 and nothing installed otherwise.
TEST(Instala, FirmadoYNoMasViejoQueElVisto) {
  CarpetaTemporal t;
  const std::string clave = utf8_de_ruta(ruta_clave("prueba", true));
  publica_en(t / "srv", "v1", {{"_retail_/Wow.exe", "MZ uno"}}, {"--version", "1", "--clave-privada", clave});
  publica_en(t / "srv", "v2", {{"_retail_/Wow.exe", "MZ dos"}},
             {"--version", "2", "--clave-privada", clave, "--anterior", utf8_de_ruta(t / "srv" / "v1" / "manifest.json")});
  publica_en(t / "srv", "sin_firma", {{"_retail_/Wow.exe", "MZ ajeno"}}, {"--version", "9"});
  ServidorPrueba servidor(t / "srv");
  auto instala = [&](const std::string& tienda, const fs::path& juego) {
    return ejecuta(TVH_INSTALA_FIRMADO,
                   {"--manifest", servidor.url(tienda + "/manifest.json"), "--dir", utf8_de_ruta(juego), "--log",
                    utf8_de_ruta(t / "instala.log")},
                   {}, 300);
  };
  ResultadoProceso r = instala("v2", t / "juego");
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
  EXPECT_EQ(lee(t / "juego" / "_retail_" / "Wow.exe"), "MZ dos");
  r = instala("v1", t / "juego");
  EXPECT_EQ(r.codigo, 3) << r.salida;
  EXPECT_NE(lee(t / "instala.log").find("manifest más antiguo que el ya visto"), std::string::npos);
  EXPECT_EQ(lee(t / "juego" / "_retail_" / "Wow.exe"), "MZ dos");
  r = instala("sin_firma", t / "otro");
  EXPECT_EQ(r.codigo, 3) << r.salida;
  EXPECT_FALSE(fs::exists(t / "otro" / "_retail_")) << lee(t / "instala.log");
  // Without keys, as built by default, the same store is taken as it comes.
  r = ejecuta(TVH_INSTALA, {"--manifest", servidor.url("sin_firma/manifest.json"), "--dir", utf8_de_ruta(t / "otro")},
              {}, 300);
  EXPECT_EQ(r.codigo, 0) << r.salida;
}

}  // namespace
}  // namespace tvh::prueba
