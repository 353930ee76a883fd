#include "tools/publica_en_linea.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/rutas.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/http.h"
#include "platform/json.h"
#include "tools/gzip.h"
#include "tools/progreso.h"
#include "tools/publica_lectura.h"

namespace tvh::en_linea {

namespace {

using Json = nlohmann::ordered_json;

// The exit status of an activation stopped because a mirror lacks what the new
// manifest names.
constexpr int SALIDA_MIRRORS = 3;
// Requests at once when asking the mirrors for what they hold.
constexpr unsigned HILOS_MIRRORS = 8;

// ---------------------------------------------------------------------------
// Command lines

struct Linea {
  std::map<std::string, std::string> valores;
  std::set<std::string> interruptores;
  const std::string* valor(const std::string& k) const {
    auto it = valores.find(k);
    return it == valores.end() ? nullptr : &it->second;
  }
};

// `--clave VALOR`, `--clave=VALOR` and switches, each once.
Linea lee_linea(const std::vector<std::string>& args, const std::set<std::string>& con_valor,
                const std::set<std::string>& sin_valor) {
  Linea l;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto opcion = parte_opcion(a);
    if (!opcion) throw ErrorUso("argumento inesperado: '" + a + "'");
    auto& [clave, valor] = *opcion;
    if (sin_valor.count(clave)) {
      if (valor) throw ErrorUso("--" + clave + " no lleva valor");
      if (!l.interruptores.insert(clave).second) throw ErrorUso("--" + clave + " repetida");
      continue;
    }
    if (!con_valor.count(clave)) throw ErrorUso("opción desconocida aquí: --" + clave);
    if (!valor) {
      if (i + 1 >= args.size()) throw ErrorUso("falta el valor de --" + clave);
      valor = args[++i];
    }
    if (valor->empty()) throw ErrorUso("--" + clave + " no admite un valor vacío");
    if (!l.valores.emplace(clave, *valor).second) throw ErrorUso("--" + clave + " repetida");
  }
  return l;
}

std::string texto(const fs::path& p) { return utf8_de_ruta(p); }

// Whether the file at `p` holds exactly `datos`, read a piece at a time (a
// manifest of a million entries is a hundred megabytes).
bool contiene(const fs::path& p, std::string_view datos) {
  try {
    Fichero f(p, Fichero::Modo::leer);
    constexpr std::size_t kPieza = std::size_t{1} << 20;
    std::unique_ptr<char[]> b(new char[kPieza]);
    std::size_t hecho = 0;
    for (;;) {
      const std::size_t n = f.lee(b.get(), kPieza);
      if (n == 0) return hecho == datos.size();
      if (n > datos.size() - hecho || datos.compare(hecho, n, std::string_view(b.get(), n)) != 0) return false;
      hecho += n;
    }
  } catch (const Error&) {
    return false;  // changed or unreadable: written anew
  }
}


// ---------------------------------------------------------------------------
// What a manifest names in the folder that serves it

// A manifest judged and known by its keys but "files", whose entries are read
// again from the file when needed, a piece at a time: a manifest of a million
// entries is a hundred megabytes of text and ten times that as a tree.
struct Manifiesto {
  fs::path ruta;
  Json j;             // every key but "files"
  std::string bytes;  // the text, when asked for
};

Manifiesto lee_manifiesto(const fs::path& p, bool con_bytes = false) {
  Manifiesto m{p, {}, {}};
  recorre_manifest(p, m.j, [](Json&&) {});
  if (con_bytes) m.bytes = lee_fichero(p, kManifestMaximo);
  return m;
}

std::optional<std::int64_t> serie_de(const Json& j) {
  auto it = j.find("serie");
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path an address below `base` stands for in the folder `base` serves: its
// %XX undone, and nothing that could climb out of it. None when the address is
// not below `base`.
std::optional<std::string> relativa(std::string_view url, std::string_view base) {
  if (url.size() <= base.size() || url.compare(0, base.size(), base) != 0) return std::nullopt;
  std::string_view resto = url.substr(base.size());
  if (resto.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string r;
  for (std::size_t i = 0; i < resto.size(); ++i) {
    if (resto[i] != '%') {
      r += resto[i];
      continue;
    }
    const int a = i + 2 < resto.size() ? valor_hex(resto[i + 1]) : -1;
    const int b = a >= 0 ? valor_hex(resto[i + 2]) : -1;
    if (b < 0) return std::nullopt;
    r += static_cast<char>(a * 16 + b);
    i += 2;
  }
  std::string segura;
  std::size_t desde = 0;
  for (;;) {
    const std::size_t barra = r.find('/', desde);
    const std::string_view parte = std::string_view(r).substr(desde, barra - desde);
    if (parte.empty() || parte == "." || parte == ".." || parte.find('\\') != std::string_view::npos ||
        parte.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (barra == std::string::npos) break;
    desde = barra + 1;
  }
  return r;
}

// What a manifest published as `nombre` names in the folder that serves it, each
// list in byte order, each name once.
struct Nombrados {
  // Below base_url, where the mirrors hold the same: relative path and size.
  std::vector<std::pair<std::string, std::int64_t>> objetos;
  // Beside the manifest, fetched from its own address only: block maps, the launcher.
  std::vector<std::string> junto;

  // The place of `rel` in `objetos`, when there.
  std::optional<std::size_t> busca(const std::string& rel) const {
    auto it = std::lower_bound(objetos.begin(), objetos.end(), rel,
                               [](const std::pair<std::string, std::int64_t>& o, const std::string& r) { return o.first < r; });
    if (it == objetos.end() || it->first != rel) return std::nullopt;
    return static_cast<std::size_t>(it - objetos.begin());
  }
};

template <class V, class Igual>
void ordena_sin_repetir(V& v, Igual igual) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end(), igual), v.end());
}

// A placeholder host: only the paths of the addresses matter here.
constexpr std::string_view kServida = "http://servida.invalid/";

// `tambien`, when given, sees each entry too; `objeto`, when given, is handed each
// object's name and size instead of `objetos` keeping them.
Nombrados nombrados(const Manifiesto& m, const std::string& nombre, const std::function<void(const Json&)>& tambien = {},
                    const std::function<void(std::string&&, std::int64_t)>& objeto = {}) {
  const std::string donde = "'" + texto(m.ruta) + "'";
  const std::string propia = std::string(kServida) + codifica_ruta(nombre);
  std::string base = resuelve_url(propia, m.j.value("base_url", std::string("./")));
  if (base.empty() || base.back() != '/') base += '/';
  const std::int64_t trozo = trozo_de(m.j);
  Nombrados n;
  auto pon = [&](std::string&& rel, std::int64_t tam) {
    if (objeto) {
      objeto(std::move(rel), tam);
    } else {
      n.objetos.emplace_back(std::move(rel), tam);
    }
  };
  Json cabecera;
  recorre_manifest(m.ruta, cabecera, [&](Json&& e) {
    if (tambien) tambien(e);
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) throw Error("entrada sin \"path\" en " + donde);
    const std::string ruta = e["path"];
    const bool entera = e.contains("url") && e["url"].is_string();
    const bool por_trozos = e.contains("url_trozos") && e["url_trozos"].is_string() && e.contains("chunks") &&
                            e["chunks"].is_array();
    if (!entera && !por_trozos) {
      throw Error(donde + " publica '" + ruta + "' por su ruta: solo un manifest publicado por contenido " +
                  "(--por-contenido) se pone en línea sin que lo servido cambie bajo un nombre ya publicado");
    }
    auto bajo_base = [&](const std::string& referencia) {
      const std::string url = resuelve_url(propia, referencia);
      const std::optional<std::string> rel = relativa(url, base);
      if (!rel) throw Error(donde + ": la dirección de '" + ruta + "' no está bajo base_url (" + url + ")");
      return *rel;
    };
    const std::int64_t tam = e.contains("size") && e["size"].is_number_integer() ? e["size"].get<std::int64_t>() : -1;
    if (entera) pon(bajo_base(e["url"].get<std::string>()), tam);
    if (por_trozos) {
      // Each chunk at <url_trozos>xx/<its md5>, of the manifest's chunk size (the
      // last one what is left).
      std::string carpeta = e["url_trozos"].get<std::string>();
      if (carpeta.empty() || carpeta.back() != '/') carpeta += '/';
      std::int64_t desde = 0;
      for (const Json& t : e["chunks"]) {
        if (!t.is_string() || t.get_ref<const std::string&>().size() != 32) {
          throw Error(donde + ": un trozo de '" + ruta + "' no es un md5");
        }
        const std::string& md5 = t.get_ref<const std::string&>();
        pon(bajo_base(carpeta + md5.substr(0, 2) + "/" + md5), tam < 0 ? -1 : std::min(trozo, tam - desde));
        desde += trozo;
      }
    }
    if (auto mapa = e.find("mapa"); mapa != e.end() && mapa->is_string()) {
      const std::optional<std::string> r = relativa(resuelve_url(propia, mapa->get<std::string>()), kServida);
      if (!r) throw Error(donde + ": el mapa de '" + ruta + "' no está junto al manifest");
      n.junto.push_back(*r);
    }
  });
  if (auto l = m.j.find("launcher"); l != m.j.end() && l->is_object()) {
    const std::string ref = l->contains("url") && (*l)["url"].is_string() ? (*l)["url"].get<std::string>() : "";
    // An address elsewhere is the operator's to fill.
    if (!ref.empty()) {
      if (auto r = relativa(resuelve_url(propia, ref), kServida)) n.junto.push_back(*r);
    }
  }
  // A name twice is one file (of one size: the same digest).
  ordena_sin_repetir(n.objetos, [](const auto& a, const auto& b) { return a.first == b.first; });
  ordena_sin_repetir(n.junto, std::equal_to<>());
  return n;
}

// The names of a manifest about to go live, and the manifest judged on the way
// as every launcher would judge it, in parts of kLote entries (each part the
// whole document's other keys and a run of entries) and its paths all together:
// one any launcher would refuse, in whole or in one entry, never goes live.
constexpr std::size_t kLote = 8192;

Nombrados nombrados_y_comprobados(const Manifiesto& m, const std::string& nombre) {
  Json parte = m.j;
  Json& lote = parte["files"];
  lote = Json::array();
  std::string rutas;  // every path, one after another
  std::vector<std::pair<std::size_t, std::size_t>> donde;
  auto juzga = [&] {
    comprueba_como_lanzador(parte.dump());
    lote = Json::array();
  };
  Nombrados n = nombrados(m, nombre, [&](const Json& e) {
    if (e.is_object() && e.contains("path") && e["path"].is_string()) {
      const std::string& r = e["path"].get_ref<const std::string&>();
      donde.emplace_back(rutas.size(), r.size());
      rutas += r;
    }
    lote.push_back(e);
    if (lote.size() == kLote) juzga();
  });
  if (!lote.empty() || donde.empty()) juzga();
  RutasVistas vistas(donde.size());
  for (const auto& [desde, largo] : donde) {
    if (std::optional<std::string> motivo = vistas.anota_o_motivo(std::string_view(rutas).substr(desde, largo))) {
      throw Error("el lanzador no aceptaría el manifest: " + *motivo);
    }
  }
  return n;
}

// ---------------------------------------------------------------------------
// Putting files in place

// Copies `origen` into the fresh file `destino`, committed.
void copia(const fs::path& origen, const fs::path& destino) {
  Fichero de(origen, Fichero::Modo::leer);
  Fichero a(destino, Fichero::Modo::crear);
  std::unique_ptr<char[]> b(new char[std::size_t{4} << 20]);
  std::int64_t hecho = 0;
  for (std::size_t n; (n = de.lee(b.get(), std::size_t{4} << 20)) > 0;) {
    a.escribe_en(hecho, b.get(), n);
    hecho += static_cast<std::int64_t>(n);
  }
  a.confirma();
  a.cierra();
}

// Moves `origen` to `destino` in one rename: within one file system the file
// itself, across two a committed copy made beside `destino` first.
void mueve(const fs::path& origen, const fs::path& destino) {
  crea_carpetas(destino.parent_path());
  std::error_code ec;
  fs::rename(origen, destino, ec);
  if (!ec) return;
  fs::path temporal = destino;
  temporal += ".tmp";
  copia(origen, temporal);
  reemplaza(temporal, destino);
  borra(origen);
}

struct Colocacion {
  std::size_t ya = 0;        // already served
  std::size_t movidos = 0;   // moved in from the staging folder
  std::int64_t bytes = 0;    // of those moved
  std::vector<std::string> faltan;
};

// Puts every name of `n` in `servida`, from `preparada` where the served folder
// lacks it. Objects and maps are named by their content: one already served with
// the size expected is the same and stays. The launcher's file replaces the one
// served. The folders changed are committed before this returns.
Colocacion coloca(const Nombrados& n, const fs::path& preparada, const fs::path& servida) {
  Colocacion c;
  std::set<fs::path> cambiadas;
  Progreso progreso(stderr);
  auto pon = [&](const std::string& rel, std::int64_t tam, bool por_contenido) {
    const fs::path origen = preparada / ruta_de_utf8(rel), destino = servida / ruta_de_utf8(rel);
    const std::optional<Atributos> habia = atributos_fichero(destino);
    const std::optional<Atributos> nuevo = atributos_fichero(origen);
    if (por_contenido && habia && (tam < 0 || habia->tam == tam)) {
      ++c.ya;
      return;
    }
    if (!nuevo || (tam >= 0 && nuevo->tam != tam)) {
      if (!por_contenido && habia) {
        ++c.ya;
        return;
      }
      c.faltan.push_back(rel);
      return;
    }
    mueve(origen, destino);
    ++c.movidos;
    c.bytes += nuevo->tam;
    cambiadas.insert(destino.parent_path());
    char linea[96];
    std::snprintf(linea, sizeof linea, "  en su sitio: %zu movidos (%.2f GB), %zu ya servidos", c.movidos,
                  static_cast<double>(c.bytes) / 1e9, c.ya);
    progreso.muestra(linea);
  };
  for (const auto& [rel, tam] : n.objetos) pon(rel, tam, true);
  for (const std::string& rel : n.junto) {
    // Maps are named by their digest; anything else beside the manifest (the
    // launcher) is replaced by the one prepared.
    const bool mapa = rel.size() > 5 && rel.compare(rel.size() - 5, 5, ".mapa") == 0;
    pon(rel, -1, mapa);
  }
  for (const fs::path& d : cambiadas) confirma_carpeta(d);
  progreso.termina();
  return c;
}

// ---------------------------------------------------------------------------
// Mirrors

// Why `url` does not serve `tam` bytes, asked for its first byte only; none when
// it does.
std::optional<std::string> falta_en(ClienteHttp& http, const std::string& url, std::int64_t tam) {
  PeticionHttp p{url, {{"User-Agent", "tvh-publica"}}, 30};
  if (tam > 0) p.cabeceras.emplace_back("Range", "bytes=0-0");
  try {
    std::unique_ptr<RespuestaHttp> r = http.get(p);
    std::int64_t tiene = -1;
    const std::string rango = r->cabecera("Content-Range");
    const std::string largo = r->cabecera("Content-Length");
    const std::string& cifra = r->estado() == 206 ? rango.substr(rango.find('/') + 1) : largo;
    if (r->estado() == 206 && rango.find('/') == std::string::npos) return "Content-Range sin tamaño";
    std::from_chars(cifra.data(), cifra.data() + cifra.size(), tiene);
    if (tiene != tam) return "tiene " + (tiene < 0 ? "un tamaño desconocido" : std::to_string(tiene) + " bytes") +
                              ", no " + std::to_string(tam);
    return std::nullopt;
  } catch (const std::exception& e) {
    return texto_fallo(e);
  }
}

// What each mirror lacks of `nuevos`: mirror -> (name, why), the first few only
// counted beyond kMostrados.
struct Carencias {
  std::string mirror;
  std::size_t cuantas = 0;
  std::vector<std::pair<std::string, std::string>> primeras;
};
constexpr std::size_t kMostrados = 10;

std::vector<Carencias> pregunta_mirrors(const std::vector<std::string>& mirrors,
                                        const std::vector<std::pair<std::string, std::int64_t>>& nuevos) {
  std::unique_ptr<ClienteHttp> http = crea_cliente_http();
  std::vector<Carencias> r;
  for (const std::string& mirror : mirrors) {
    Carencias c{mirror, 0, {}};
    std::mutex m;
    std::atomic<std::size_t> siguiente{0};
    std::vector<std::thread> hilos;
    for (unsigned h = 0; h < std::min<std::size_t>(HILOS_MIRRORS, nuevos.size()); ++h) {
      hilos.emplace_back([&] {
        for (std::size_t i = siguiente++; i < nuevos.size(); i = siguiente++) {
          const auto& [rel, tam] = nuevos[i];
          std::optional<std::string> por_que = falta_en(*http, mirror + codifica_ruta(rel), tam);
          if (!por_que) continue;
          std::lock_guard lk(m);
          ++c.cuantas;
          if (c.primeras.size() < kMostrados) c.primeras.emplace_back(rel, *por_que);
        }
      });
    }
    for (auto& h : hilos) h.join();
    std::sort(c.primeras.begin(), c.primeras.end());
    if (c.cuantas > 0) r.push_back(std::move(c));
  }
  return r;
}

// ---------------------------------------------------------------------------
// The kept manifests

// The number of a kept manifest's name ("000012-12.1.1.json", "000012.json"); none
// for any other name.
std::optional<std::int64_t> numero_de(const std::string& nombre) {
  if (nombre.size() < 6 || nombre.compare(nombre.size() - 5, 5, ".json") != 0) return std::nullopt;
  std::int64_t n = 0;
  const char* fin_nombre = nombre.data() + nombre.size() - 5;
  auto [fin, ec] = std::from_chars(nombre.data(), fin_nombre, n);
  if (ec != std::errc() || fin == nombre.data() || n < 1 || (fin != fin_nombre && *fin != '-')) return std::nullopt;
  return n;
}

// The kept manifests of one published name, numbered, oldest first.
std::vector<std::pair<std::int64_t, fs::path>> archivados(const fs::path& carpeta) {
  std::vector<std::pair<std::int64_t, fs::path>> r;
  std::error_code ec;
  if (!fs::is_directory(carpeta, ec)) return r;
  for (const auto& d : fs::directory_iterator(carpeta)) {
    if (!d.is_regular_file()) continue;
    if (auto n = numero_de(utf8_de_ruta(d.path().filename()))) r.emplace_back(*n, d.path());
  }
  std::sort(r.begin(), r.end());
  return r;
}

// A version as a file name may hold it.
std::string para_nombre(const std::string& version) {
  std::string r;
  for (char c : version) {
    const bool bien = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '+' || c == '-';
    r += bien ? c : '_';
  }
  return r.substr(0, 64);
}

// Puts the manifest just made live among the kept ones under the next number,
// unless the newest kept is these same bytes, and its signature beside it.
fs::path archiva(const fs::path& carpeta, const Manifiesto& m, const std::optional<std::string>& firma) {
  const auto hay = archivados(carpeta);
  if (!hay.empty() && contiene(hay.back().second, m.bytes)) return hay.back().second;
  char numero[24];
  std::snprintf(numero, sizeof numero, "%06lld", static_cast<long long>(hay.empty() ? 1 : hay.back().first + 1));
  const std::string version = m.j.contains("version") && m.j["version"].is_string() ? m.j["version"].get<std::string>() : "";
  const fs::path destino = carpeta / (std::string(numero) + (version.empty() ? "" : "-" + para_nombre(version)) + ".json");
  if (firma) {
    fs::path sig = destino;
    sig += ".sig";
    publica_fichero(sig, *firma);
  }
  publica_fichero(destino, m.bytes);
  confirma_carpeta(carpeta);
  return destino;
}

void linea_error(const std::string& t) { std::fprintf(stderr, "tvh-publica: %s\n", t.c_str()); }

}  // namespace

// ---------------------------------------------------------------------------

bool publica_fichero(const fs::path& destino, std::string_view datos) {
  const std::optional<Atributos> antes = atributos_fichero(destino);
  if (antes && antes->tam == static_cast<std::int64_t>(datos.size()) && contiene(destino, datos)) return false;
  fs::path temporal = destino;
  temporal += ".tmp";
  escribe_fichero(temporal, datos, true);
  if (antes) {
    constexpr std::int64_t kSegundo = 1'000'000'000;
    auto segundo = [](std::int64_t ns) { return ns >= 0 ? ns / kSegundo : -((kSegundo - 1 - ns) / kSegundo); };
    const std::int64_t previo = segundo(antes->mtime_ns);
    if (segundo(atributos(temporal).mtime_ns) <= previo) fija_hora_modificacion(temporal, (previo + 1) * kSegundo);
  }
  reemplaza(temporal, destino);
  return true;
}

void comprueba_como_lanzador(const std::string& texto) {
  std::shared_ptr<const Manifest> m = Manifest::lee(texto);
  m->trozo();
  m->total();
  for (const Entrada& e : m->entradas()) {
    const FallosEntrada* f = m->fallos(e);
    if (f != nullptr && !f->primero().empty()) throw Error("el lanzador no aceptaría el manifest: " + f->primero());
  }
}

int activa(const std::vector<std::string>& args) {
  const Linea l = lee_linea(args, {"activa", "servida"}, {"solo-objetos", "sin-comprobar-mirrors"});
  if (!l.valor("activa") || !l.valor("servida")) throw ErrorUso("--activa pide --servida");
  const fs::path manifest = ruta_de_utf8(*l.valor("activa"));
  const fs::path servida = ruta_de_utf8(*l.valor("servida"));
  const bool solo_objetos = l.interruptores.count("solo-objetos") > 0;
  if (!fs::is_directory(servida)) throw ErrorUso("--servida no es una carpeta: '" + texto(servida) + "'");
  const fs::path preparada = manifest.parent_path().empty() ? fs::path(".") : manifest.parent_path();
  std::error_code ec;
  if (fs::equivalent(preparada, servida, ec)) {
    throw ErrorUso("la carpeta preparada es la servida: prepara en otra (tvh-publica --salida OTRA/manifest.json "
                   "--por-contenido OTRA --servida SERVIDA)");
  }
  const std::string nombre = utf8_de_ruta(manifest.filename());
  const fs::path viva = servida / manifest.filename();
  fs::path firma_preparada = manifest, firma_viva = viva, gz_viva = viva;
  firma_preparada += ".sig";
  firma_viva += ".sig";
  gz_viva += ".gz";

  try {
    // What goes live is judged whole before anything moves.
    const Atributos leido = atributos(manifest);
    Manifiesto nuevo = lee_manifiesto(manifest);
    const Nombrados n = nombrados_y_comprobados(nuevo, nombre);
    // Its text once judged, and only the text judged.
    nuevo.bytes = lee_fichero(manifest, kManifestMaximo);
    if (const Atributos ahora = atributos(manifest); ahora.tam != leido.tam || ahora.mtime_ns != leido.mtime_ns ||
                                                    static_cast<std::int64_t>(nuevo.bytes.size()) != leido.tam) {
      throw Error("'" + texto(manifest) + "' cambió mientras se leía");
    }
    std::optional<std::string> firma;
    if (es_fichero(firma_preparada)) firma = lee_fichero(firma_preparada);
    std::optional<Manifiesto> actual;
    if (es_fichero(viva)) actual = lee_manifiesto(viva);
    if (actual && es_fichero(firma_viva) && !firma) {
      throw Error("'" + texto(viva) + "' está firmado y '" + texto(manifest) +
                  "' no: los lanzadores con clave no lo aceptarían (firma la publicación con --clave-privada)");
    }
    if (actual && firma && !contiene(viva, nuevo.bytes)) {
      const auto s_nueva = serie_de(nuevo.j), s_actual = serie_de(actual->j);
      if (!s_nueva || (s_actual && *s_nueva <= *s_actual)) {
        throw Error("la serie de '" + texto(manifest) + "' no pasa la de '" + texto(viva) +
                    "': los lanzadores con clave lo tomarían por uno antiguo (publica con --anterior " + texto(viva) + ")");
      }
    }

    // Kept from now on, so that no cleaning takes the objects it names while they
    // are on their way.
    const fs::path archivo = servida / kArchivo / manifest.filename();
    crea_carpetas(archivo);
    publica_fichero(archivo / "pendiente.json", nuevo.bytes);
    confirma_carpeta(archivo);

    // 1. The objects, the maps and the launcher.
    const Colocacion c = coloca(n, preparada, servida);
    if (!c.faltan.empty()) {
      std::string lista;
      for (std::size_t i = 0; i < c.faltan.size() && i < kMostrados; ++i) lista += "\n  " + c.faltan[i];
      throw Error(std::to_string(c.faltan.size()) + " ficheros que el manifest nombra no están ni en '" +
                  texto(preparada) + "' ni en '" + texto(servida) + "' con su tamaño:" + lista);
    }
    std::fprintf(stderr, "%s: %zu ficheros movidos desde '%s' (%.2f GB), %zu ya servidos\n", texto(servida).c_str(),
                 c.movidos, texto(preparada).c_str(), static_cast<double>(c.bytes) / 1e9, c.ya);

    // 2. The list for the mirrors: what this manifest names that the one live does not.
    std::vector<bool> ya(n.objetos.size(), false);
    if (actual) {
      nombrados(*actual, nombre, {}, [&](std::string&& rel, std::int64_t) {
        if (std::optional<std::size_t> i = n.busca(rel)) ya[*i] = true;
      });
    }
    std::vector<std::pair<std::string, std::int64_t>> nuevos;
    for (std::size_t i = 0; i < n.objetos.size(); ++i) {
      if (!ya[i]) nuevos.push_back(n.objetos[i]);
    }
    for (const auto& [rel, tam] : nuevos) std::printf("%s\n", rel.c_str());
    std::fflush(stdout);
    std::vector<std::string> mirrors;
    if (auto it = nuevo.j.find("mirrors"); it != nuevo.j.end() && it->is_array()) {
      for (const Json& m : *it) {
        if (m.is_string()) mirrors.push_back(m.get<std::string>());
      }
    }
    std::fprintf(stderr, "%zu objetos nuevos para los mirrors (la lista, en la salida estándar)\n", nuevos.size());
    if (solo_objetos) {
      std::fprintf(stderr,
                   "nada más en línea: copia a cada mirror los ficheros de la lista (rsync --files-from) y vuelve a "
                   "ejecutar --activa sin --solo-objetos\n");
      return 0;
    }
    if (!mirrors.empty() && !nuevos.empty() && !l.interruptores.count("sin-comprobar-mirrors")) {
      const std::vector<Carencias> faltas = pregunta_mirrors(mirrors, nuevos);
      if (!faltas.empty()) {
        for (const Carencias& f : faltas) {
          std::fprintf(stderr, "falta en el mirror %s: %zu de %zu\n", f.mirror.c_str(), f.cuantas, nuevos.size());
          for (const auto& [rel, por_que] : f.primeras) std::fprintf(stderr, "  %s: %s\n", rel.c_str(), por_que.c_str());
        }
        std::fprintf(stderr,
                     "nada más en línea: el manifest nuevo no se publica hasta que cada mirror tenga los ficheros de la "
                     "lista; cópialos y vuelve a ejecutar --activa\n");
        return SALIDA_MIRRORS;
      }
      std::fprintf(stderr, "los %zu mirrors tienen los %zu objetos nuevos\n", mirrors.size(), nuevos.size());
    }

    // 3. The signature, 4. the compressed copy, 5. the manifest: once it is in
    // place, so is everything it names.
    if (firma) publica_fichero(firma_viva, *firma);
    publica_fichero(gz_viva, gzip(nuevo.bytes, std::max(1u, std::thread::hardware_concurrency())));
    const bool cambio = publica_fichero(viva, nuevo.bytes);
    confirma_carpeta(servida);

    const fs::path guardado = archiva(archivo, nuevo, firma);
    borra(archivo / "pendiente.json");
    std::fprintf(stderr, "%s: %s (guardado como %s)\n", texto(viva).c_str(),
                 cambio ? "en línea" : "ya estaba en línea con estos bytes", texto(guardado).c_str());
    return 0;
  } catch (const ErrorUso&) {
    throw;
  } catch (const std::exception& e) {
    linea_error("error: " + texto_fallo(e));
    linea_error("nada nuevo en línea: '" + texto(viva) + "' es el de antes");
    return 1;
  }
}

int huerfanos(const std::vector<std::string>& args) {
  const Linea l = lee_linea(args, {"huerfanos", "conserva"}, {"borra"});
  const fs::path servida = ruta_de_utf8(*l.valor("huerfanos"));
  std::optional<std::int64_t> conserva;
  if (const std::string* v = l.valor("conserva")) {
    std::int64_t n = 0;
    auto [fin, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || fin != v->data() + v->size() || n < 1) throw ErrorUso("--conserva pide un entero desde 1");
    conserva = n;
  }
  if (!fs::is_directory(servida)) throw ErrorUso("--huerfanos: no es una carpeta: '" + texto(servida) + "'");
  try {
    // Every manifest served at the top, and those the activation kept.
    std::vector<std::pair<Manifiesto, std::string>> conservados;  // document, the name it is served by
    for (const auto& d : fs::directory_iterator(servida)) {
      const std::string nombre = utf8_de_ruta(d.path().filename());
      if (!d.is_regular_file() || nombre.size() < 6 || nombre.compare(nombre.size() - 5, 5, ".json") != 0) continue;
      try {
        conservados.emplace_back(lee_manifiesto(d.path()), nombre);
      } catch (const Error&) {
        std::fprintf(stderr, "aviso: '%s' no es un manifest; no cuenta\n", texto(d.path()).c_str());
      }
    }
    const fs::path archivo = servida / kArchivo;
    std::size_t guardados = 0;
    if (fs::is_directory(archivo)) {
      for (const auto& d : fs::directory_iterator(archivo)) {
        if (!d.is_directory()) continue;
        const std::string nombre = utf8_de_ruta(d.path().filename());
        auto hay = archivados(d.path());
        if (conserva && hay.size() > static_cast<std::size_t>(*conserva)) {
          hay.erase(hay.begin(), hay.end() - *conserva);
        }
        for (const auto& [numero, p] : hay) {
          conservados.emplace_back(lee_manifiesto(p), nombre);
          ++guardados;
        }
        if (es_fichero(d.path() / "pendiente.json")) conservados.emplace_back(lee_manifiesto(d.path() / "pendiente.json"), nombre);
      }
    }
    if (conservados.empty()) throw Error("ningún manifest en '" + texto(servida) + "': no se sabe qué se usa");
    // What they name, merged one manifest at a time: most names are in all of them.
    std::vector<std::string> usados;
    for (const auto& [m, nombre] : conservados) {
      Nombrados n = nombrados(m, nombre);
      for (auto& [rel, tam] : n.objetos) usados.push_back(std::move(rel));
      for (std::string& rel : n.junto) usados.push_back(std::move(rel));
      ordena_sin_repetir(usados, std::equal_to<>());
    }
    auto usado = [&](const std::string& rel) { return std::binary_search(usados.begin(), usados.end(), rel); };

    // Only what publishing by content writes: objetos/xx/<md5> and
    // <manifest>.mapas/xx/<md5>.mapa. Nothing else is judged.
    auto es_hex = [](std::string_view s) {
      return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return valor_hex(c) >= 0 && !(c >= 'A' && c <= 'F'); });
    };
    std::vector<std::pair<std::string, std::int64_t>> sobran;
    auto mira = [&](const std::string& raiz, const std::string& sufijo) {
      const fs::path carpeta = servida / ruta_de_utf8(raiz);
      if (!fs::is_directory(carpeta)) return;
      recorre_carpeta(carpeta, [&](std::string_view rel, Tipo tipo) {
        if (tipo != Tipo::fichero || rel.size() != 3 + 32 + sufijo.size() || rel[2] != '/') return;
        const std::string_view md5 = rel.substr(3, 32);
        if (!es_hex(md5) || rel.substr(0, 2) != md5.substr(0, 2) || rel.substr(35) != sufijo) return;
        const std::string nombre = raiz + "/" + std::string(rel);
        if (usado(nombre)) return;
        const std::optional<Atributos> a = atributos_fichero(carpeta / ruta_de_utf8(rel));
        sobran.emplace_back(nombre, a ? a->tam : 0);
      });
    };
    mira("objetos", "");
    for (const auto& d : fs::directory_iterator(servida)) {
      const std::string nombre = utf8_de_ruta(d.path().filename());
      if (d.is_directory() && nombre.size() > 6 && nombre.compare(nombre.size() - 6, 6, ".mapas") == 0) mira(nombre, ".mapa");
    }
    std::sort(sobran.begin(), sobran.end());
    std::int64_t bytes = 0;
    for (const auto& [rel, tam] : sobran) {
      std::printf("%s\n", rel.c_str());
      bytes += tam;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%zu ficheros que ningún manifest conservado nombra (%.2f GB); conservados: %zu (%zu guardados en %s)\n",
                 sobran.size(), static_cast<double>(bytes) / 1e9, conservados.size(), guardados,
                 texto(archivo).c_str());
    if (l.interruptores.count("borra")) {
      std::set<fs::path> cambiadas;
      for (const auto& [rel, tam] : sobran) {
        const fs::path p = servida / ruta_de_utf8(rel);
        borra(p);
        cambiadas.insert(p.parent_path());
      }
      for (const fs::path& d : cambiadas) confirma_carpeta(d);
      std::fprintf(stderr, "borrados: %zu\n", sobran.size());
    }
    return 0;
  } catch (const ErrorUso&) {
    throw;
  } catch (const std::exception& e) {
    linea_error("error: " + texto_fallo(e));
    linea_error("no se borra nada");
    return 1;
  }
}

}  // namespace tvh::en_linea
