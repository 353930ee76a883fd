// The servers an operator runs, as the operator's guide configures them: nginx
// as the origin and varnish as a cache in front of it, started here on loopback
// with the configuration files of docs/servers/ (only their ports and folders
// filled in), serving what the real tvh-publica wrote to the real tvh-instala.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ficheros.h"
#include "platform/md5.h"
#include "platform/servicios.h"
#include "tests/soporte/claves_prueba.h"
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

Configuracion cache_slice_ante(const Nginx& origen, const fs::path& carpeta, std::int64_t maximo) {
  const int puerto = origen.puerto();
  return [=](int propio) {
    return rellena_plantilla(kDocs / "cache-slice.conf", {{"LISTEN", "127.0.0.1:" + std::to_string(propio)},
                                                           {"SERVER_NAME", "descargas.prueba"},
                                                           {"ORIGIN", "127.0.0.1:" + std::to_string(puerto)},
                                                           {"CACHE_DIR", carpeta.string()},
                                                           {"MAX_SIZE", std::to_string(maximo)}});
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

// The files a folder holds, as relative paths with '/'.
std::set<std::string> nombres_en(const fs::path& carpeta) {
  std::set<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    if (e.is_regular_file()) r.insert(utf8_de_ruta(e.path().lexically_relative(carpeta).generic_u8string()));
  }
  return r;
}

// Publishing as the operator's guide has it, step by step: prepared apart, the
// objects put in place and their list copied to the mirror, then made live in
// order; every manifest kept, and the objects no kept manifest names found and
// removed. At every step the manifest served names only what the origin and the
// mirror both hold, and players install whatever version is live.
TEST(Servidores, PublicacionPreparadaYPuestaEnLinea) {
  CarpetaTemporal t;
  const fs::path www = t / "www", espejo = t / "espejo", preparada = t / "preparada";
  fs::create_directories(www);
  fs::create_directories(espejo);
  Nginx nginx(t / "nginx", sitio_origen(www));
  Nginx mirror(t / "nginx-espejo", sitio_origen(espejo));
  const std::string clave = ruta_clave("prueba", true).string();

  const Cliente v1 = {{"Data/a.bin", bytes_azar(static_cast<std::size_t>(3 * kTrozo + 5), 41)},
                      {"b.txt", "uno"},
                      {"c.txt", "dos"}};
  Cliente v2 = v1;
  v2["Data/a.bin"] = bytes_azar(static_cast<std::size_t>(3 * kTrozo + 5), 42);
  v2.erase("c.txt");
  v2["d.txt"] = "nuevo";
  Cliente v3 = v2;
  v3["d.txt"] = "otro";

  // 1. Prepared apart: the manifest and what the served folder lacks.
  auto prepara = [&](const Cliente& c, const std::string& version, bool firmada) {
    fs::remove_all(t / "cliente");
    std::vector<std::string> args = {"--salida", (preparada / "manifest.json").string(), "--por-contenido",
                                     preparada.string(), "--servida", www.string(), "--base-url", nginx.url(),
                                     "--mirror", mirror.url(), "--version", version};
    if (fs::exists(www / "manifest.json")) args.insert(args.end(), {"--anterior", (www / "manifest.json").string()});
    if (firmada) args.insert(args.end(), {"--clave-privada", clave});
    publica(t / "cliente", c, args);
  };
  auto tvh_publica = [&](const std::vector<std::string>& args) { return ejecuta(TVH_PUBLICA, args, {}, 120); };
  const std::vector<std::string> activa = {"--activa", (preparada / "manifest.json").string(), "--servida", www.string()};
  auto lineas = [](const std::string& texto) {
    std::vector<std::string> r;
    std::istringstream in(texto);
    for (std::string l; std::getline(in, l);) r.push_back(l);
    return r;
  };
  // 3. What the guide does with rsync --files-from: the list's files, from the
  // served folder to the mirror's.
  auto copia_al_espejo = [&](const std::vector<std::string>& lista) {
    for (const std::string& rel : lista) {
      fs::create_directories((espejo / rel).parent_path());
      fs::copy_file(www / rel, espejo / rel, fs::copy_options::overwrite_existing);
    }
  };
  auto objetos_de = [](const fs::path& manifest) {
    std::map<std::string, std::int64_t> r;
    const Json m = Json::parse(lee(manifest));
    for (const Json& e : m["files"]) r[ruta_de(e["url"].get<std::string>()).substr(1)] = e["size"].get<std::int64_t>();
    return r;
  };
  // Never half-published: whatever the live manifest names, the origin and the mirror hold.
  auto servido_entero = [&] {
    if (!fs::exists(www / "manifest.json")) return;
    EXPECT_EQ(gunzip(lee(www / "manifest.json.gz")), lee(www / "manifest.json"));
    for (const auto& [rel, tam] : objetos_de(www / "manifest.json")) {
      for (const fs::path& raiz : {www, espejo}) {
        ASSERT_TRUE(fs::exists(raiz / rel)) << raiz << " " << rel;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(raiz / rel)), tam) << rel;
      }
    }
  };
  auto instala = [&](const fs::path& juego, const Cliente& c) {
    ResultadoProceso r = ejecuta(TVH_INSTALA,
                                 {"--manifest", nginx.url("manifest.json"), "--dir", juego.string(), "--log",
                                  (t / "instala.log").string()},
                                 {}, 120);
    ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
    EXPECT_EQ(arbol_instalado(juego), esperado(c));
  };
  auto pone_en_linea = [&](const std::string& version, std::vector<std::string>& lista) {
    // 2. The objects in place, and the list of the new ones.
    std::vector<std::string> args = activa;
    args.push_back("--solo-objetos");
    ResultadoProceso r = tvh_publica(args);
    ASSERT_EQ(r.codigo, 0) << r.error;
    servido_entero();
    lista = lineas(r.salida);
    // Not live while the mirror lacks any of them.
    if (!lista.empty()) {
      r = tvh_publica(activa);
      EXPECT_EQ(r.codigo, 3) << r.error;
      EXPECT_NE(r.error.find("falta en el mirror " + mirror.url() + ": " + std::to_string(lista.size())), std::string::npos)
          << r.error;
      servido_entero();
    }
    copia_al_espejo(lista);
    // 4. Live: the signature, the compressed copy, the manifest.
    r = tvh_publica(activa);
    ASSERT_EQ(r.codigo, 0) << r.error;
    EXPECT_EQ(lee(www / "manifest.json"), lee(preparada / "manifest.json"));
    EXPECT_EQ(lee(www / "manifest.json.sig"), lee(preparada / "manifest.json.sig"));
    EXPECT_NE(Json::parse(lee(www / "manifest.json"))["version"].get<std::string>(), "") << version;
    servido_entero();
  };

  prepara(v1, "1", true);
  const auto objetos1 = objetos_de(preparada / "manifest.json");
  std::vector<std::string> lista;
  pone_en_linea("1", lista);
  std::vector<std::string> esperada;
  for (const auto& [rel, tam] : objetos1) esperada.push_back(rel);
  EXPECT_EQ(lista, esperada) << "the first time, every object";
  EXPECT_EQ(nombres_en(preparada / "objetos").size(), 0u) << "moved, not copied";
  instala(t / "jugador", v1);

  // Version 2, prepared while version 1 is live: only the new objects are prepared.
  prepara(v2, "2", true);
  const auto objetos2 = objetos_de(preparada / "manifest.json");
  std::set<std::string> nuevos2;
  for (const auto& [rel, tam] : objetos2) {
    if (!objetos1.count(rel)) nuevos2.insert(rel);
  }
  EXPECT_EQ(nuevos2.size(), 2u);
  std::set<std::string> preparados;
  for (const std::string& n : nombres_en(preparada / "objetos")) {
    if (n.size() > 3) preparados.insert("objetos/" + n);
  }
  EXPECT_EQ(preparados, nuevos2);
  // A player installing now gets version 1 whole, objects in place or not.
  {
    std::vector<std::string> args = activa;
    args.push_back("--solo-objetos");
    ResultadoProceso r = tvh_publica(args);
    ASSERT_EQ(r.codigo, 0) << r.error;
    const std::vector<std::string> dichas = lineas(r.salida);
    EXPECT_EQ(std::set<std::string>(dichas.begin(), dichas.end()), nuevos2);
    instala(t / "otro", v1);
  }
  pone_en_linea("2", lista);
  EXPECT_EQ(std::set<std::string>(lista.begin(), lista.end()), nuevos2);
  instala(t / "jugador", v2);

  // A store that was signed never goes live unsigned (launchers with the key
  // would refuse it), nor with a serie not past the live one's.
  prepara(v3, "3", false);
  ResultadoProceso r = tvh_publica(activa);
  EXPECT_EQ(r.codigo, 1);
  EXPECT_NE(r.error.find("está firmado"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("nada nuevo en línea"), std::string::npos) << r.error;
  EXPECT_EQ(lee(www / "manifest.json"), lee(www / "manifiestos" / "manifest.json" / "000002-2.json"));
  // Version 3 with the guide's script, as it is.
  const fs::path guion = t / "publica.sh";
  escribe(guion, rellena_plantilla(kDocs / "publica.sh", {{"TVH_PUBLICA", TVH_PUBLICA},
                                                          {"SERVED", www.string()},
                                                          {"STAGING", preparada.string()},
                                                          {"BASE_URL", nginx.url()},
                                                          {"PRIVATE_KEY", clave},
                                                          {"MIRROR_URLS", mirror.url()},
                                                          {"MIRROR_DESTINATIONS", espejo.string() + "/"},
                                                          {"CACHE_URLS", ""}}));
  for (const auto& [rel, datos] : v3) escribe(t / "cliente3" / ruta_de_utf8(rel), datos);
  r = ejecuta("bash", {guion.string(), (t / "cliente3").string(), "3", "--trozo", std::to_string(kTrozo)}, {}, 120);
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  EXPECT_NE(r.salida.find("publica: 3 en línea; 1 objetos nuevos, 3 que ya no se usan"), std::string::npos) << r.salida;
  servido_entero();
  EXPECT_EQ(Json::parse(lee(www / "manifest.json"))["version"], "3");
  instala(t / "jugador", v3);

  // Every manifest made live is kept under its number.
  EXPECT_EQ(nombres_en(www / "manifiestos"),
            (std::set<std::string>{"manifest.json/000001-1.json", "manifest.json/000001-1.json.sig",
                                   "manifest.json/000002-2.json", "manifest.json/000002-2.json.sig",
                                   "manifest.json/000003-3.json", "manifest.json/000003-3.json.sig"}));

  // 5. Orphans: with every kept manifest, none; with the last two, what only
  // version 1 named. Listed first, removed on request.
  auto huerfanos = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--huerfanos", www.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ResultadoProceso h = tvh_publica(args);
    EXPECT_EQ(h.codigo, 0) << h.error;
    return lineas(h.salida);
  };
  EXPECT_EQ(huerfanos({}), std::vector<std::string>{});
  std::vector<std::string> solo_v1;
  const auto objetos3 = objetos_de(www / "manifest.json");
  for (const auto& [rel, tam] : objetos1) {
    if (!objetos2.count(rel) && !objetos3.count(rel)) solo_v1.push_back(rel);
  }
  ASSERT_EQ(solo_v1.size(), 2u) << "the old a.bin and c.txt";
  // And the old a.bin's block map.
  const std::string md5_a1 = md5_hex(v1.at("Data/a.bin"));
  solo_v1.push_back("manifest.json.mapas/" + md5_a1.substr(0, 2) + "/" + md5_a1 + ".mapa");
  std::sort(solo_v1.begin(), solo_v1.end());
  EXPECT_EQ(lineas(lee(preparada / "huerfanos.txt")), solo_v1) << "the script's list";
  EXPECT_EQ(huerfanos({"--conserva", "2"}), solo_v1);
  for (const std::string& rel : solo_v1) EXPECT_TRUE(fs::exists(www / rel)) << "only listed";
  EXPECT_EQ(huerfanos({"--conserva", "2", "--borra"}), solo_v1);
  for (const std::string& rel : solo_v1) EXPECT_FALSE(fs::exists(www / rel));
  EXPECT_EQ(huerfanos({"--conserva", "2"}), std::vector<std::string>{});
  servido_entero();
  instala(t / "nuevo", v3);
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

std::int64_t bytes_de(const std::vector<Acceso>& accesos, const std::string& salvo = "/manifest.json") {
  std::int64_t r = 0;
  for (const Acceso& a : accesos) r += a.ruta == salvo ? 0 : a.bytes;
  return r;
}

// A mirror and the origin, each behind its own cache, warmed by the guide's
// script through both: players spread their requests over the two, and every
// request finds its object in the cache it reaches. Origin and mirror each sent
// every object once, to their own cache, and nothing to the player.
TEST(Servidores, CacheAnteCadaMirrorCalentadaConLaLista) {
  CarpetaTemporal t;
  const fs::path www = t / "www", espejo = t / "espejo";
  fs::create_directories(www);
  fs::create_directories(espejo);
  Nginx origen(t / "nginx", sitio_origen(www));
  Nginx mirror(t / "nginx-espejo", sitio_origen(espejo));
  Varnish cache_origen(t / "varnish", vcl_ante(origen));
  Varnish cache_mirror(t / "varnish-espejo", vcl_ante(mirror));
  const fs::path guion = t / "publica.sh";
  escribe(guion, rellena_plantilla(kDocs / "publica.sh",
                                   {{"TVH_PUBLICA", TVH_PUBLICA},
                                    {"SERVED", www.string()},
                                    {"STAGING", (t / "preparada").string()},
                                    {"BASE_URL", cache_origen.url()},
                                    {"PRIVATE_KEY", ruta_clave("prueba", true).string()},
                                    {"MIRROR_URLS", cache_mirror.url()},
                                    {"MIRROR_DESTINATIONS", espejo.string() + "/"},
                                    {"CACHE_URLS", cache_origen.url() + " " + cache_mirror.url()}}));
  Cliente c;
  for (int i = 0; i < 4; ++i) c["Data/data.00" + std::to_string(i)] = bytes_azar(static_cast<std::size_t>(3 * kTrozo + i), 70 + i);
  for (int i = 0; i < 8; ++i) c["Interface/parte" + std::to_string(i) + ".lua"] = bytes_azar(static_cast<std::size_t>(1000 + i), 80 + i);
  std::int64_t total = 0;
  for (const auto& [rel, datos] : c) {
    escribe(t / "cliente" / ruta_de_utf8(rel), datos);
    total += static_cast<std::int64_t>(datos.size());
  }
  ResultadoProceso r =
      ejecuta("bash", {guion.string(), (t / "cliente").string(), "1", "--trozo", std::to_string(kTrozo)}, {}, 120);
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  // Warming: each store sent each object once, whole, to its own cache.
  for (Nginx* n : {&origen, &mirror}) {
    std::map<std::string, int> veces;
    for (const Acceso& a : n->accesos()) {
      if (a.ruta.rfind("/objetos/", 0) == 0 && a.range.empty()) ++veces[a.ruta];
    }
    EXPECT_EQ(veces.size(), c.size());
    for (const auto& [ruta, v] : veces) EXPECT_EQ(v, 1) << ruta;
    n->olvida_accesos();
  }
  cache_origen.olvida_accesos();
  cache_mirror.olvida_accesos();

  ResultadoProceso p = ejecuta(TVH_INSTALA,
                               {"--manifest", cache_origen.url("manifest.json"), "--dir", (t / "juego").string(), "--log",
                                (t / "instala.log").string()},
                               {}, 120);
  ASSERT_EQ(p.codigo, 0) << p.salida << lee(t / "instala.log");
  EXPECT_EQ(arbol_instalado(t / "juego"), esperado(c));
  std::vector<Acceso> de_origen, de_mirror;
  ASSERT_TRUE(espera_hasta([&] {
    de_origen = cache_origen.accesos();
    de_mirror = cache_mirror.accesos();
    return bytes_de(de_origen) + bytes_de(de_mirror) >= total;
  }));
  for (const auto* vistos : {&de_origen, &de_mirror}) {
    for (const Acceso& a : *vistos) {
      if (a.ruta != "/manifest.json") {
        EXPECT_EQ(a.cache, "hit") << a.ruta;
      }
    }
  }
  EXPECT_GT(bytes_de(de_mirror), 0) << "the mirror's cache served its share";
  const std::vector<Acceso> al_origen = origen.accesos(), al_mirror = mirror.accesos();
  EXPECT_EQ(bytes_de(al_origen), 0);
  EXPECT_EQ(al_mirror.size(), 0u);
  std::printf("jugador: %lld bytes de la caché del origen y %lld de la del mirror, todo aciertos; al origen %zu "
              "peticiones (el manifest), al mirror %zu\n",
              static_cast<long long>(bytes_de(de_origen)), static_cast<long long>(bytes_de(de_mirror)),
              al_origen.size(), al_mirror.size());
}

// What an update costs, as the guide gives it: a client whose large file is
// published with its chunks as objects of their own (64 MiB, the default), one
// MiB rewritten inside it, four players who had the old version updating one
// after another through a cache in front of the origin. Varnish fetches the new
// chunk's object whole at the first player's first range and serves everything
// after from what it keeps; the slice cache fetches only the slices the changed
// blocks lie in. Each mirror gets the new chunk's object only (the whole
// file's object, kept for launchers that do not know url_trozos, is left out).
TEST(Servidores, ActualizacionCuestaUnTrozoAlOrigen) {
  constexpr std::int64_t kMiB = 1 << 20, kGrande = 100 * kMiB, kTrozoAqui = 64 * kMiB;
  const std::string v1 = bytes_azar(static_cast<std::size_t>(kGrande), 90);
  std::string v2 = v1;
  const std::string edicion = bytes_azar(static_cast<std::size_t>(kMiB), 91);
  v2.replace(static_cast<std::size_t>(30 * kMiB + 12345), edicion.size(), edicion);
  const Cliente c1 = {{"Data/data.000", v1}, {"Wow.exe", bytes_azar(200000, 92)}, {"léeme.txt", "hola"}};
  Cliente c2 = c1;
  c2["Data/data.000"] = v2;

  // The guide's caches with chunks as objects, and Varnish with whole files only.
  for (const auto& [cache, por_trozo] : std::vector<std::pair<std::string, bool>>{
           {"cache.vcl", true}, {"cache-slice.conf", true}, {"cache.vcl", false}}) {
    SCOPED_TRACE(cache + (por_trozo ? "" : ", sin objetos por trozo"));
    CarpetaTemporal t;
    const fs::path www = t / "www", preparada = t / "preparada";
    fs::create_directories(www);
    Nginx origen(t / "nginx", sitio_origen(www));
    std::unique_ptr<Varnish> varnish;
    std::unique_ptr<Nginx> slice;
    if (cache == "cache.vcl") {
      varnish = std::make_unique<Varnish>(t / "varnish", vcl_ante(origen));
    } else {
      slice = std::make_unique<Nginx>(t / "cache", cache_slice_ante(origen, t / "cache-slice", 256 * kMiB));
    }
    const std::string base = varnish ? varnish->url() : slice->url();
    auto publica_version = [&](const Cliente& c, const std::string& version) {
      fs::remove_all(t / "cliente");
      for (const auto& [rel, datos] : c) escribe(t / "cliente" / ruta_de_utf8(rel), datos);
      std::vector<std::string> args = {"--carpeta", (t / "cliente").string(), "--salida",
                                       (preparada / "manifest.json").string(), "--por-contenido", preparada.string(),
                                       "--servida", www.string(), "--base-url", base, "--version", version};
      if (por_trozo) args.insert(args.end(), {"--objetos-por-trozo", "--solo-trozos"});
      if (fs::exists(www / "manifest.json")) args.insert(args.end(), {"--anterior", (www / "manifest.json").string()});
      ResultadoProceso r = ejecuta(TVH_PUBLICA, args, {}, 120);
      ASSERT_EQ(r.codigo, 0) << r.error;
      r = ejecuta(TVH_PUBLICA, {"--activa", (preparada / "manifest.json").string(), "--servida", www.string()}, {}, 120);
      ASSERT_EQ(r.codigo, 0) << r.error;
      std::int64_t al_mirror = 0;
      std::istringstream lista(r.salida);
      for (std::string rel; std::getline(lista, rel);) al_mirror += static_cast<std::int64_t>(fs::file_size(www / rel));
      std::printf("%s%s, versión %s: cada mirror copia %lld bytes\n", cache.c_str(), por_trozo ? "" : " (ficheros enteros)",
                  version.c_str(), static_cast<long long>(al_mirror));
    };
    auto instala = [&](const fs::path& juego, const Cliente& c) {
      ResultadoProceso r = ejecuta(TVH_INSTALA,
                                   {"--manifest", base + "manifest.json", "--dir", juego.string(), "--log",
                                    (t / "instala.log").string()},
                                   {}, 300);
      ASSERT_EQ(r.codigo, 0) << r.salida << lee(t / "instala.log");
      EXPECT_EQ(arbol_instalado(juego), esperado(c));
    };
    // What a player got from the cache, by the origin's log or the cache's.
    auto recibido = [&](const std::vector<Acceso>& vistos) {
      std::int64_t r = 0;
      for (const Acceso& a : vistos) r += a.bytes;
      return r;
    };

    publica_version(c1, "1");
    instala(t / "jugador1", c1);
    // The others have the same install, hash cache and times included.
    for (int j = 2; j <= 4; ++j) {
      ASSERT_EQ(ejecuta("cp", {"-a", (t / "jugador1").string(), (t / ("jugador" + std::to_string(j))).string()}, {}, 60).codigo, 0);
    }
    publica_version(c2, "2");
    origen.olvida_accesos();
    if (varnish) varnish->olvida_accesos();
    if (slice) slice->olvida_accesos();
    std::int64_t manifests = 0;
    for (int j = 1; j <= 4; ++j) {
      instala(t / ("jugador" + std::to_string(j)), c2);
      std::vector<Acceso> del_jugador;
      if (varnish) {
        ASSERT_TRUE(espera_hasta([&] {
          del_jugador = varnish->accesos();
          return std::any_of(del_jugador.begin(), del_jugador.end(),
                             [](const Acceso& a) { return a.ruta.find("/objetos/") != std::string::npos; });
        }));
        varnish->olvida_accesos();
      } else {
        del_jugador = slice->accesos();
        slice->olvida_accesos();
      }
      std::int64_t manifest = 0;
      for (const Acceso& a : del_jugador) manifest += a.ruta == "/manifest.json" ? a.bytes : 0;
      manifests += manifest;
      std::printf("%s%s, jugador %d: %lld bytes (el manifest %lld) en %zu peticiones\n", cache.c_str(),
                  por_trozo ? "" : " (ficheros enteros)", j,
                  static_cast<long long>(recibido(del_jugador)), static_cast<long long>(manifest), del_jugador.size());
      EXPECT_LE(recibido(del_jugador) - manifest, 2 * kMiB) << "the changed blocks and the map";
    }
    std::int64_t objetos = 0, mapas = 0, manifest_origen = 0;
    const std::vector<Acceso> vistos = origen.accesos();
    for (const Acceso& a : vistos) {
      if (a.ruta == "/manifest.json") {
        manifest_origen += a.bytes;
      } else if (a.ruta.find(".mapa") != std::string::npos) {
        mapas += a.bytes;
      } else {
        objetos += a.bytes;
      }
    }
    std::printf("%s%s: el origen envió %lld bytes de objetos, %lld de mapas y %lld de manifests en %zu peticiones, "
                "por los cuatro\n",
                cache.c_str(), por_trozo ? "" : " (ficheros enteros)", static_cast<long long>(objetos), static_cast<long long>(mapas),
                static_cast<long long>(manifest_origen), vistos.size());
    // Whole files as objects: the first range fetches the whole new file.
    EXPECT_LE(objetos, por_trozo ? kTrozoAqui : kGrande) << "at most one object for the four";
    EXPECT_LE(mapas, 64 * 1024) << "the map once";
    if (slice) {
      EXPECT_LE(objetos, 3 * kMiB) << "only the slices the changed blocks lie in";
    }
  }
}

// A cache smaller than the objects players fetch. Varnish keeps each object whole:
// a range beyond what its storage can hold is cut mid-transfer, however often it
// is asked for, and costs the origin the object's first part each time. nginx's
// slice cache keeps 1 MiB slices and lets its manager trim the rest: a full cache
// never cuts a transfer, and the origin sends each slice once.
TEST(Servidores, CacheLlenaNoCortaTransferencias) {
  CarpetaTemporal t;
  const fs::path www = t / "www";
  fs::create_directories(www);
  constexpr std::int64_t kMiB = 1 << 20, kCache = 16 * kMiB, kObjeto = 24 * kMiB, kTrozoAqui = 4 * kMiB;
  Nginx origen(t / "nginx", sitio_origen(www));
  Varnish varnish(t / "varnish", vcl_ante(origen), kCache);
  Nginx slice(t / "cache", cache_slice_ante(origen, t / "cache-slice", kCache));

  Cliente c;
  for (int i = 0; i < 3; ++i) c["Data/data.00" + std::to_string(i)] = bytes_azar(static_cast<std::size_t>(kObjeto), 60 + i);
  std::int64_t total = 0;
  for (const auto& [rel, datos] : c) total += static_cast<std::int64_t>(datos.size());
  for (const auto& [rel, datos] : c) escribe(t / "c" / rel, datos);
  ResultadoProceso p = ejecuta(TVH_PUBLICA,
                               {"--carpeta", (t / "c").string(), "--salida", (www / "slice" / "manifest.json").string(),
                                "--por-contenido", www.string(), "--base-url", slice.url(), "--trozo",
                                std::to_string(kTrozoAqui)},
                               {}, 120);
  ASSERT_EQ(p.codigo, 0) << p.error;
  const std::string md5 = md5_hex(c.begin()->second);
  const std::string objeto = "/objetos/" + md5.substr(0, 2) + "/" + md5;
  origen.olvida_accesos();

  // Varnish: the object's last chunk never arrives whole.
  const std::string ultimo = "bytes=" + std::to_string(kObjeto - kTrozoAqui) + "-" + std::to_string(kObjeto - 1);
  const auto antes = varnish.contadores();
  std::int64_t recibidos = 0;
  {
    httplib::Client cliente("127.0.0.1", varnish.puerto());
    cliente.set_read_timeout(30, 0);
    auto r = cliente.Get(objeto, {{"Range", ultimo}}, [&](const char*, std::size_t n) {
      recibidos += static_cast<std::int64_t>(n);
      return true;
    });
  }
  EXPECT_LT(recibidos, kTrozoAqui) << "cut";
  ASSERT_TRUE(espera_hasta([&] { return varnish.contadores().at("MAIN.fetch_failed") > antes.at("MAIN.fetch_failed"); }));
  std::int64_t del_origen = 0;
  ASSERT_TRUE(espera_hasta([&] { return (del_origen = bytes_de(origen.accesos())) > 0; }));
  std::printf("varnish de %lld MiB, objeto de %lld MiB: el último trozo (%lld MiB) llega cortado (%lld bytes); "
              "el origen envió %lld bytes\n",
              static_cast<long long>(kCache / kMiB), static_cast<long long>(kObjeto / kMiB),
              static_cast<long long>(kTrozoAqui / kMiB), static_cast<long long>(recibidos),
              static_cast<long long>(del_origen));
  origen.olvida_accesos();

  // nginx's slices: the same range whole, for the slices it touches.
  Respuesta r = pide(slice.puerto(), objeto, {{"Range", ultimo}});
  ASSERT_EQ(r.estado, 206);
  EXPECT_EQ(md5_hex(r.cuerpo), md5_hex(c.begin()->second.substr(static_cast<std::size_t>(kObjeto - kTrozoAqui))));
  EXPECT_EQ(bytes_de(origen.accesos()), kTrozoAqui);
  origen.olvida_accesos();

  // A player installs the whole client, three times the cache. (nginx's manager
  // trims the cache back to its size on its next pass, up to 10 s later.)
  for (int jugador = 1; jugador <= 1; ++jugador) {
    const fs::path juego = t / ("jugador" + std::to_string(jugador));
    p = ejecuta(TVH_INSTALA,
                                 {"--manifest", slice.url("slice/manifest.json"), "--dir", juego.string(), "--log",
                                  (t / "instala.log").string()},
                                 {}, 300);
    ASSERT_EQ(p.codigo, 0) << p.salida << lee(t / "instala.log") << slice.errores();
    EXPECT_EQ(arbol_instalado(juego), esperado(c));
    EXPECT_EQ(lee(t / "instala.log").find("intento"), std::string::npos) << "no transfer cut";
    const std::vector<Acceso> vistos = origen.accesos();
    for (const Acceso& a : vistos) {
      if (a.ruta != "/slice/manifest.json") {
        EXPECT_EQ(a.estado, 206) << a.ruta << " " << a.range;
      }
    }
    const std::int64_t enviados = bytes_de(vistos, "/slice/manifest.json");
    EXPECT_LE(enviados, total - (jugador == 1 ? kTrozoAqui : 0));
    std::printf("caché slice de %lld MiB, cliente de %lld MiB, jugador %d: el origen envió %lld bytes (%.2f del cliente) "
                "en %zu peticiones\n",
                static_cast<long long>(kCache / kMiB), static_cast<long long>(total / kMiB), jugador,
                static_cast<long long>(enviados), static_cast<double>(enviados) / static_cast<double>(total),
                vistos.size());
    origen.olvida_accesos();
  }
}

// What every client meets, from the origin alone (either configuration) and
// through either cache: a manifest never stale, compressed for those who accept it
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
  Nginx slice(t / "slice", cache_slice_ante(normal, t / "cache-slice", std::int64_t{64} << 20));
  const std::vector<std::pair<std::string, int>> servidores = {{"origin.conf", normal.puerto()},
                                                                {"origin-patch-day.conf", parche.puerto()},
                                                                {"cache.vcl", varnish.puerto()},
                                                                {"cache-slice.conf", slice.puerto()}};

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
  // A block map: named by its file's digest, so as lasting as an object.
  const std::string mapa = "/manifest.json.mapas/" + md5.substr(0, 2) + "/" + md5 + ".mapa";
  escribe(www / ("." + mapa), "un mapa");
  for (const auto& [nombre, puerto] : servidores) {
    SCOPED_TRACE(nombre);
    for (int vez = 0; vez < 2; ++vez) {
      Respuesta r = pide(puerto, mapa, {{"Accept-Encoding", "gzip"}});
      ASSERT_EQ(r.estado, 200);
      EXPECT_EQ(r.cuerpo, "un mapa");
      EXPECT_EQ(r.cabecera("Cache-Control"), "public, max-age=31536000, immutable");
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
