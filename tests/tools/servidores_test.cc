// The servers an operator runs, as the operator's guide configures them: nginx
// as the origin and varnish as a cache in front of it, started here on loopback
// with the configuration files of docs/servers/ (only their ports and folders
// filled in), serving what the real tvh-publica wrote to the real tvh-instala.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ficheros.h"
#include "platform/md5.h"
#include "platform/servicios.h"
#include "tests/soporte/cliente_crudo.h"
#include "tests/soporte/servidores_reales.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::int64_t kTrozo = 1048576;
const fs::path kDocs = fs::path(TVH_FUENTES) / "docs" / "servers";

std::map<std::string, std::string> origen(const fs::path& raiz, int puerto) {
  return {{"LISTEN", "127.0.0.1:" + std::to_string(puerto)}, {"SERVER_NAME", "descargas.prueba"},
          {"ROOT", raiz.string()}};
}

Configuracion sitio_origen(const fs::path& raiz) {
  return [=](int puerto) { return rellena_plantilla(kDocs / "origin.conf", origen(raiz, puerto)); };
}

Configuracion sitio_dia_de_parche(const fs::path& raiz, int conexiones) {
  return [=](int puerto) {
    auto v = origen(raiz, puerto);
    v["MAX_CONNECTIONS"] = std::to_string(conexiones);
    v["RETRY_AFTER"] = "1";
    return rellena_plantilla(kDocs / "origin-patch-day.conf", v);
  };
}

Configuracion vcl_ante(const Nginx& origen) {
  const int puerto = origen.puerto();
  return [=](int) {
    return rellena_plantilla(kDocs / "cache.vcl", {{"ORIGIN_HOST", "127.0.0.1"}, {"ORIGIN_PORT", std::to_string(puerto)}});
  };
}

using Cliente = std::map<std::string, std::string>;  // path -> bytes

void publica(const fs::path& carpeta, const Cliente& ficheros, const std::vector<std::string>& extra) {
  for (const auto& [rel, datos] : ficheros) escribe(carpeta / ruta_de_utf8(rel), datos);
  std::vector<std::string> args = {"--carpeta", carpeta.string(), "--trozo", std::to_string(kTrozo)};
  args.insert(args.end(), extra.begin(), extra.end());
  ResultadoProceso r = ejecuta(TVH_PUBLICA, args, {}, 120);
  ASSERT_EQ(r.codigo, 0) << r.error;
}

std::map<std::string, std::string> esperado(const Cliente& c) {
  std::map<std::string, std::string> r;
  for (const auto& [rel, datos] : c) {
    r[rel] = md5_hex(datos);
    for (auto barra = rel.find('/'); barra != std::string::npos; barra = rel.find('/', barra + 1)) r[rel.substr(0, barra)] = "/";
  }
  return r;
}

std::map<std::string, std::string> urls(const fs::path& manifest) {
  std::map<std::string, std::string> r;
  const Json m = Json::parse(lee(manifest));
  for (const Json& e : m["files"]) r[e["path"].get<std::string>()] = e["url"].get<std::string>();
  return r;
}

std::string ruta_de(const std::string& url) {
  const std::size_t servidor = url.find("//") + 2;
  return url.substr(url.find('/', servidor));
}

// Two versions published by content behind varnish: players updating through the
// cache end with the right files, the origin sends each object once, and a
// second player's whole install comes from the cache, its chunks as ranges.
TEST(Servidores, LaCacheSirvePorContenidoYElOrigenNoRepite) {
  CarpetaTemporal t;
  const fs::path www = t / "www";
  fs::create_directories(www);
  Nginx nginx(t / "nginx", sitio_origen(www));
  Varnish varnish(t / "varnish", vcl_ante(nginx));

  const std::string grande = bytes_azar(static_cast<std::size_t>(5 * kTrozo + 777), 21);
  std::string grande2 = grande;
  grande2[static_cast<std::size_t>(2 * kTrozo) + 3] ^= 1;
  const Cliente v1 = {{"_retail_/Data/data.000", grande},
                      {"_retail_/Data/data.001", bytes_azar(static_cast<std::size_t>(3 * kTrozo + 5), 22)},
                      {"_retail_/Wow.exe", bytes_azar(70000, 23)},
                      {"_retail_/léeme.txt", "hola"},
                      {"_retail_/copia.txt", "hola"},
                      {"_retail_/viejo.txt", "se irá"}};
  Cliente v2 = v1;
  v2["_retail_/Data/data.000"] = grande2;
  v2["_retail_/Wow.exe"] = bytes_azar(70000, 24);
  v2.erase("_retail_/viejo.txt");
  v2["_retail_/nuevo.txt"] = "recién llegado";

  const std::vector<std::string> por_contenido = {"--salida", (www / "manifest.json").string(), "--por-contenido",
                                                  www.string(), "--base-url", varnish.url()};
  std::vector<std::string> args = por_contenido;
  args.insert(args.end(), {"--version", "1"});
  publica(t / "c1", v1, args);
  const auto urls1 = urls(www / "manifest.json");
  fs::copy_file(www / "manifest.json", t / "v1.json");
  nginx.olvida_accesos();  // varnish's first request, when it started

  auto instala = [&](const fs::path& juego) {
    ResultadoProceso r = ejecuta(TVH_INSTALA,
                                 {"--manifest", varnish.url("manifest.json"), "--dir", juego.string(), "--log",
                                  (t / "instala.log").string()},
                                 {}, 300);
    ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log") << nginx.errores();
  };
  // What the origin sent, by path (the manifest apart).
  auto objetos_del_origen = [&] {
    std::map<std::string, int> r;
    for (const Acceso& a : nginx.accesos()) {
      if (a.ruta == "/manifest.json") continue;
      EXPECT_EQ(a.estado, 200) << a.ruta;
      EXPECT_EQ(a.range, "") << a.ruta << ": the cache asks for whole objects";
      EXPECT_EQ(a.accept_encoding, "") << a.ruta << ": objects travel as they are";
      ++r[a.ruta];
    }
    return r;
  };
  auto distintos = [&](const std::map<std::string, std::string>& u, const std::set<std::string>& solo = {}) {
    std::map<std::string, int> r;
    for (const auto& [rel, url] : u) {
      if (solo.empty() || solo.count(rel)) r[ruta_de(url)] = 1;
    }
    return r;
  };

  // A first player: every object once from the origin, however many ranges of it
  // the workers asked for at once.
  instala(t / "a");
  EXPECT_EQ(arbol_instalado(t / "a"), esperado(v1));
  EXPECT_EQ(objetos_del_origen(), distintos(urls1));
  // Its chunks were cut from objects still arriving, and still came as ranges.
  std::vector<Acceso> vistos;
  ASSERT_TRUE(espera_hasta([&] {
    vistos = varnish.accesos();
    // The manifest, the chunks of two files, four whole files (or three: copia.txt
    // has léeme.txt's bytes, and the second of them may be copied from the first).
    return vistos.size() >= 1 + 6 + 4 + 3;
  }));
  for (const Acceso& a : vistos) EXPECT_EQ(a.estado, a.range.empty() ? 200 : 206) << a.ruta << " " << a.range;

  // Version 2: what did not change keeps its address.
  nginx.olvida_accesos();
  varnish.olvida_accesos();
  args = por_contenido;
  args.insert(args.end(), {"--version", "2", "--anterior", (t / "v1.json").string()});
  publica(t / "c2", v2, args);
  const auto urls2 = urls(www / "manifest.json");
  for (const char* igual : {"_retail_/Data/data.001", "_retail_/léeme.txt", "_retail_/copia.txt"}) {
    EXPECT_EQ(urls2.at(igual), urls1.at(igual)) << igual;
  }
  for (const char* otra : {"_retail_/Data/data.000", "_retail_/Wow.exe"}) EXPECT_NE(urls2.at(otra), urls1.at(otra)) << otra;

  // The first player updates through the cache: the new manifest at once, only
  // the new objects and the changed file's block map from the origin, and the one
  // changed block as a range.
  instala(t / "a");
  EXPECT_EQ(arbol_instalado(t / "a"), esperado(v2));
  auto con_mapa = distintos(urls2, {"_retail_/Data/data.000", "_retail_/Wow.exe", "_retail_/nuevo.txt"});
  const std::string md5_2 = md5_hex(grande2);
  con_mapa["/manifest.json.mapas/" + md5_2.substr(0, 2) + "/" + md5_2 + ".mapa"] = 1;
  EXPECT_EQ(objetos_del_origen(), con_mapa);
  const std::string data000 = ruta_de(urls2.at("_retail_/Data/data.000"));
  ASSERT_TRUE(espera_hasta([&] {
    vistos = varnish.accesos();
    return vistos.size() >= 4;
  }));
  std::vector<Acceso> de_data000;
  for (const Acceso& a : vistos) {
    if (a.ruta == data000) de_data000.push_back(a);
  }
  ASSERT_EQ(de_data000.size(), 1u) << "only the changed block";
  EXPECT_EQ(de_data000[0].estado, 206);
  EXPECT_EQ(de_data000[0].range, "bytes=" + std::to_string(2 * kTrozo) + "-" + std::to_string(2 * kTrozo + 131071));

  // A second player installs version 2 whole: everything from the cache, the
  // chunks as ranges cut by varnish; the origin only confirms the manifest.
  nginx.olvida_accesos();
  varnish.olvida_accesos();
  const auto antes = varnish.contadores();
  instala(t / "b");
  EXPECT_EQ(arbol_instalado(t / "b"), esperado(v2));
  const std::vector<Acceso> del_origen = nginx.accesos();
  ASSERT_EQ(del_origen.size(), 1u);
  EXPECT_EQ(del_origen[0].ruta, "/manifest.json");
  EXPECT_EQ(del_origen[0].estado, 304) << "revalidated, not sent again";
  EXPECT_NE(del_origen[0].if_none_match, "");

  std::int64_t esperados = 0;
  for (const auto& [rel, datos] : v2) esperados += static_cast<std::int64_t>(datos.size());
  // copia.txt has léeme.txt's bytes: whichever of them comes second may be copied
  // from the first instead of fetched.
  const std::int64_t copiable = 4;
  std::int64_t servidos = 0, rangos = 0;
  ASSERT_TRUE(espera_hasta([&] {
    vistos = varnish.accesos();
    std::int64_t s = 0;
    for (const Acceso& a : vistos) s += a.ruta == "/manifest.json" ? 0 : a.bytes;
    return s >= esperados - copiable;
  }));
  for (const Acceso& a : vistos) {
    if (a.ruta == "/manifest.json") continue;
    EXPECT_EQ(a.cache, "hit") << a.ruta;
    EXPECT_EQ(a.estado, a.range.empty() ? 200 : 206) << a.ruta << " " << a.range;
    servidos += a.bytes;
    rangos += !a.range.empty();
  }
  EXPECT_TRUE(servidos == esperados || servidos == esperados - copiable) << servidos;
  EXPECT_EQ(rangos, 6 + 4) << "data.000 and data.001, chunk by chunk";
  const auto despues = varnish.contadores();
  EXPECT_EQ(despues.at("MAIN.backend_req") - antes.at("MAIN.backend_req"), 1) << "the manifest's revalidation";
  std::printf("segundo jugador: %lld bytes de la caché en %lld peticiones (%lld rangos), %zu petición al origen "
              "(manifest %d, %lld bytes)\n",
              static_cast<long long>(servidos), static_cast<long long>(vistos.size()), static_cast<long long>(rangos),
              del_origen.size(), del_origen[0].estado, static_cast<long long>(del_origen[0].bytes));
}

struct Respuesta {
  int estado = 0;
  httplib::Headers cabeceras;
  std::string cuerpo;
  std::string cabecera(const std::string& k) const {
    auto it = cabeceras.find(k);
    return it == cabeceras.end() ? "" : it->second;
  }
};

Respuesta pide(int puerto, const std::string& ruta, const httplib::Headers& cabeceras = {}) {
  httplib::Client c("127.0.0.1", puerto);
  c.set_read_timeout(30, 0);
  c.set_decompress(false);
  auto r = c.Get(ruta, cabeceras);
  if (!r) return {};
  return {r->status, r->headers, r->body};
}

// What every client meets, from the origin alone (either configuration) and
// through the cache: a manifest never stale, compressed for those who accept it
// and confirmed with a 304 when unchanged; objects marked immutable; files by
// path never marked so; single ranges as 206, several as the whole file.
TEST(Servidores, CabecerasDelOrigenYDeLaCache) {
  CarpetaTemporal t;
  const fs::path www = t / "www";
  const std::string datos = bytes_azar(300000, 31);
  const std::vector<std::string> salida = {"--salida", (www / "manifest.json").string(), "--base-url", "./"};
  auto v = salida;
  v.insert(v.end(), {"--version", "1"});
  publica(t / "c", {{"Data/a.bin", datos}}, v);
  escribe(www / "Data" / "a.bin", datos);
  const std::string md5 = md5_hex(datos);
  escribe(www / "objetos" / md5.substr(0, 2) / md5, datos);

  Nginx normal(t / "nginx", sitio_origen(www));
  Nginx parche(t / "parche", sitio_dia_de_parche(www, 64));
  Varnish varnish(t / "varnish", vcl_ante(normal));
  const std::vector<std::pair<std::string, int>> servidores = {
      {"origin.conf", normal.puerto()}, {"origin-patch-day.conf", parche.puerto()}, {"cache.vcl", varnish.puerto()}};

  for (const char* version : {"1", "2"}) {
    if (std::string(version) == "2") {
      // Republished at once (most likely within the same second, with the same
      // length): the next request anywhere gets it.
      v = salida;
      v.insert(v.end(), {"--version", "2"});
      publica(t / "c", {{"Data/a.bin", datos}}, v);
    }
    const std::string manifest = lee(www / "manifest.json");
    ASSERT_NE(manifest.find(std::string("\"version\": \"") + version + "\""), std::string::npos);
    for (const auto& [nombre, puerto] : servidores) {
      SCOPED_TRACE(nombre + " v" + version);
      Respuesta r = pide(puerto, "/manifest.json");
      ASSERT_EQ(r.estado, 200);
      EXPECT_EQ(r.cuerpo, manifest);
      EXPECT_EQ(r.cabecera("Content-Encoding"), "");
      EXPECT_EQ(r.cabecera("Cache-Control"), "no-cache");

      r = pide(puerto, "/manifest.json", {{"Accept-Encoding", "gzip"}});
      ASSERT_EQ(r.estado, 200);
      EXPECT_EQ(r.cabecera("Content-Encoding"), "gzip");
      EXPECT_EQ(gunzip(r.cuerpo), manifest);
      EXPECT_LT(r.cuerpo.size(), manifest.size());
      EXPECT_NE(r.cabecera("Vary").find("Accept-Encoding"), std::string::npos);
      const std::string etiqueta = r.cabecera("ETag");
      ASSERT_NE(etiqueta, "");
      r = pide(puerto, "/manifest.json", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etiqueta}});
      EXPECT_EQ(r.estado, 304);
      EXPECT_EQ(r.cuerpo, "");
    }
  }
  for (const auto& [nombre, puerto] : servidores) {
    SCOPED_TRACE(nombre);
    for (const std::string& ruta : {"/objetos/" + md5.substr(0, 2) + "/" + md5, std::string("/Data/a.bin")}) {
      SCOPED_TRACE(ruta);
      const bool objeto = ruta.rfind("/objetos/", 0) == 0;
      // Twice: through the cache, first as it fetches the object, then from what it holds.
      for (int vez = 0; vez < 2; ++vez) {
        Respuesta r = pide(puerto, ruta, {{"Range", "bytes=1000-1999"}, {"Accept-Encoding", "gzip"}});
        ASSERT_EQ(r.estado, 206);
        EXPECT_EQ(r.cabecera("Content-Range"), "bytes 1000-1999/300000");
        EXPECT_EQ(r.cabecera("Content-Encoding"), "");
        EXPECT_EQ(md5_hex(r.cuerpo), md5_hex(datos.substr(1000, 1000)));
        EXPECT_EQ(r.cabecera("Cache-Control"), objeto ? "public, max-age=31536000, immutable" : "no-cache");
      }
      Respuesta r = pide(puerto, ruta, {{"Range", "bytes=0-9,100-109"}});
      EXPECT_EQ(r.estado, 200) << "several ranges: the whole file";
      EXPECT_EQ(md5_hex(r.cuerpo), md5_hex(datos));
    }
  }
}

// On a busy day the origin serves as many requests at once as it is told and
// asks the others, whatever they ask for, to come back later.
TEST(Servidores, DiaDeParcheRechazaConRetryAfter) {
  CarpetaTemporal t;
  const fs::path www = t / "www";
  escribe(www / "manifest.json", "{\"files\": []}\n");
  escribe(www / "Data" / "a.bin", "abc");
  const std::string objeto = "/objetos/ab/ab" + std::string(30, '0');
  escribe(www / ("." + objeto), "abc");
  // Big enough that its answer never fits in the sockets' buffers: a client that
  // does not read holds its place.
  {
    Fichero f(www / "grande.bin", Fichero::Modo::crear);
    f.fija_longitud(std::int64_t{1} << 30);
    f.cierra();
  }
  Nginx nginx(t / "nginx", sitio_dia_de_parche(www, 2));
  Varnish varnish(t / "varnish", vcl_ante(nginx));

  std::vector<std::unique_ptr<ClienteCrudo>> lentos;
  for (int i = 0; i < 2; ++i) {
    lentos.push_back(std::make_unique<ClienteCrudo>(nginx.puerto()));
    lentos.back()->envia("GET /grande.bin HTTP/1.1\r\nHost: descargas.prueba\r\n\r\n");
    ASSERT_EQ(lentos.back()->recibe(5s).rfind("HTTP/1.1 200", 0), 0u);
  }
  // From the origin, and through the cache, which passes the refusal on and
  // does not keep it.
  auto todos_responden = [&](int estado, const std::string& reintento, const std::string& cache_control) {
    for (int puerto : {nginx.puerto(), varnish.puerto()}) {
      for (const std::string& ruta : {std::string("/manifest.json"), objeto, std::string("/Data/a.bin")}) {
        SCOPED_TRACE(ruta + (puerto == varnish.puerto() ? " (varnish)" : ""));
        Respuesta r = pide(puerto, ruta);
        EXPECT_EQ(r.estado, estado);
        EXPECT_EQ(r.cabecera("Retry-After"), reintento);
        if (!cache_control.empty()) {
          EXPECT_EQ(r.cabecera("Cache-Control"), cache_control);
        }
      }
    }
  };
  todos_responden(503, "1", "no-store");
  for (auto& l : lentos) l->corta();
  EXPECT_TRUE(espera_hasta([&] { return pide(nginx.puerto(), "/Data/a.bin").estado == 200; }));
  todos_responden(200, "", "");
}

// tvh-instala asks the operator's origin for the manifest as the launcher does:
// compressed the first time, and with its validators after, so that an unchanged
// manifest costs a 304 and no body.
TEST(Servidores, InstalaPideElManifestComprimidoYLuegoCondicional) {
  CarpetaTemporal t;
  const fs::path www = t / "www";
  Cliente cliente;
  // Enough entries that the compressed manifest is plainly smaller.
  for (int i = 0; i < 300; ++i) cliente["_retail_/Interface/addon" + std::to_string(i) + ".lua"] = "-- " + std::to_string(i);
  publica(www, cliente, {"--salida", (www / "manifest.json").string(), "--base-url", "./", "--version", "4"});
  Nginx nginx(t / "nginx", sitio_origen(www));
  const std::vector<std::string> orden = {"--manifest", nginx.url("manifest.json"), "--dir", (t / "juego").string(),
                                          "--log", (t / "instala.log").string()};
  auto del_manifest = [&] {
    std::vector<Acceso> r;
    for (const Acceso& a : nginx.accesos()) {
      if (a.ruta == "/manifest.json") r.push_back(a);
    }
    nginx.olvida_accesos();
    return r;
  };
  ResultadoProceso r = ejecuta(TVH_INSTALA, orden, {}, 300);
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
  std::vector<Acceso> vistos = del_manifest();
  ASSERT_EQ(vistos.size(), 1u);
  EXPECT_EQ(vistos[0].estado, 200);
  EXPECT_NE(vistos[0].accept_encoding.find("gzip"), std::string::npos);
  EXPECT_LT(vistos[0].bytes, static_cast<std::int64_t>(fs::file_size(www / "manifest.json")) / 2);
  EXPECT_EQ(lee(t / "juego" / ".tvh" / "version.txt"), "4");

  r = ejecuta(TVH_INSTALA, orden, {}, 300);
  ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
  vistos = del_manifest();
  ASSERT_EQ(vistos.size(), 1u);
  EXPECT_EQ(vistos[0].estado, 304);
  EXPECT_FALSE(vistos[0].if_none_match.empty());
  EXPECT_EQ(vistos[0].bytes, 0);
}

}  // namespace
}  // namespace tvh::prueba
