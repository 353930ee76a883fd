// tvh-publica: the operators' publishing tool. Scans a client folder, hashes every
// file and writes the manifest the launcher installs from.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "engine/rutas.h"
#include "engine/mapa.h"
#include "platform/entrada.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/json.h"
#include "platform/md5.h"
#include "platform/md5_par.h"
#include "tools/gzip.h"
#include "tools/progreso.h"
#include "tools/publica_anterior.h"
#include "tools/publica_en_linea.h"
#include "tools/publica_firma.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Reloj = std::chrono::steady_clock;

constexpr std::size_t BLOQUE = std::size_t{4} << 20;
constexpr int SALIDA_USO = 2;

constexpr const char* USO = R"(uso: tvh-publica --carpeta DIR --salida FICHERO [opciones]
  --carpeta DIR            carpeta del cliente que se publica
  --salida FICHERO         manifest que se escribe (p. ej. manifest.json)
  --base-url URL           dirección de los ficheros, absoluta o relativa al manifest (./)
  --version V              versión del cliente
  --build B                build del cliente
  --trozo BYTES            tamaño de trozo (67108864)
  --server-host H          servidor de juego
  --config-wtf JSON        objeto {"nombre": "valor"} para Config.wtf
  --launcher EXE           launcher publicado; pide --launcher-version V y admite
  --launcher-version V       --launcher-url URL (por defecto, el nombre del EXE)
  --launcher-url URL
  --anterior MANIFEST      manifest publicado antes: sus ficheros que ya no están y su "borrar"
                             van a "borrar" (salvo lo que vuelve a publicarse); repetible
  --mutable PATRON         ficheros que el jugador modifica (patrón como fnmatch); repetible
  --excluye PATRON         ficheros o carpetas que no son del cliente (patrón como fnmatch);
                             repetible. Siempre se excluyen .tvh/ y los ficheros auxiliares de
                             las descargas (*.part, *.part.json, *.tmp)
  --hilos N                hilos de cálculo (por defecto, todos los núcleos)
  --bloque BYTES           bloque de los mapas (131072): potencia de dos de 4096 a 16777216
                             que divide --trozo
  --sin-mapas              sin mapas de bloques
  --mirror URL             otra dirección base (http:// o https://) con los mismos ficheros
                             que --base-url; repetible
  --por-contenido CARPETA  copia cada fichero una vez en CARPETA/objetos/xx/<md5> y le da esa
                             dirección: pide una --base-url absoluta, la que sirve CARPETA
  --enlaza                 con --por-contenido, enlaces duros en vez de copias (los ficheros
                             de --carpeta se reemplazan entonces, nunca se reescriben)
  --objetos-por-trozo      con --por-contenido, cada trozo de un fichero troceado es también un
                             objeto (objetos/xx/<md5 del trozo>), y su entrada lo dice con
                             "url_trozos": un trozo que no cambia conserva su nombre
  --solo-trozos            con --objetos-por-trozo, sin el objeto entero de los ficheros
                             troceados (los lanzadores que no conocen "url_trozos" no podrán
                             instalarlos)
  --servida SERVIDA        con --por-contenido, prepara aparte: CARPETA lleva solo los objetos
                             que SERVIDA no tiene, y --activa la pone en línea
  --clave-privada PEM      firma el manifest (FICHERO.sig al lado), le pone "serie" y el
                             sha256 del launcher
   o bien: tvh-publica --genera-claves DIR   crea un par de claves para firmar
   o bien: tvh-publica --activa PREPARADA/MANIFEST --servida SERVIDA [--solo-objetos]
             [--sin-comprobar-mirrors]
           pone en línea lo preparado en este orden: objetos (e imprime los nuevos, que los
           mirrors deben tener; sale con 3 si a un mirror le falta alguno), firma, .gz y el
           manifest, cada uno por renombrado; guarda el manifest en SERVIDA/manifiestos/
   o bien: tvh-publica --huerfanos SERVIDA [--conserva N] [--borra]
           lista (o borra) los objetos que ningún manifest conservado nombra
Escribe también FICHERO.gz, el manifest comprimido para servidores que lo sirven así, y en
FICHERO.mapas/ el mapa de bloques de cada fichero troceado, con el que un lanzador que ya tiene
otra versión del fichero pide solo los bloques que cambiaron.
)";

// Bad command line: usage and exit 2.
struct ErrorUso : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Another worker failed first; this one just stops.
struct Cancelado {};

struct Opciones {
  fs::path carpeta;
  fs::path salida;
  std::string base_url = "./";
  std::string version;
  std::string build;
  std::int64_t trozo = tvh::TROZO_DEFECTO;
  std::optional<std::string> server_host;
  std::optional<Json> config_wtf;
  std::optional<fs::path> launcher;
  std::optional<std::string> launcher_version;
  std::optional<std::string> launcher_url;
  std::vector<fs::path> anteriores;
  std::vector<std::string> mutables;
  std::vector<std::string> excluidos;
  unsigned hilos = 0;
  std::optional<fs::path> clave_privada;
  std::vector<std::string> mirrors;
  std::optional<fs::path> por_contenido;
  std::optional<fs::path> servida;
  bool enlaza = false;
  bool por_trozo = false;
  bool solo_trozos = false;
  std::int64_t bloque = tvh::kBloqueDefecto;
  bool sin_mapas = false;
};

std::int64_t entero_positivo(const std::string& opcion, const std::string& v, std::int64_t maximo) {
  std::int64_t n = 0;
  auto [fin, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || fin != v.data() + v.size() || n < 1 || n > maximo) {
    throw ErrorUso("--" + opcion + " pide un entero entre 1 y " + std::to_string(maximo) + ": '" + v + "'");
  }
  return n;
}

// A document too deep or malformed reads as discarded: the callers say what was
// expected in their own words.
Json parsea_o_descarta(std::string_view texto) {
  try {
    return tvh::lee_json<Json>(texto);
  } catch (const std::exception&) {
    return Json(Json::value_t::discarded);
  }
}

Json lee_config_wtf(const std::string& texto) {
  Json j = parsea_o_descarta(texto);
  if (j.is_discarded() || !j.is_object()) throw ErrorUso("--config-wtf pide un objeto JSON");
  for (const auto& [clave, valor] : j.items()) {
    if (!valor.is_string()) throw ErrorUso("--config-wtf: el valor de '" + clave + "' no es un texto");
  }
  return j;
}

bool es_url_absoluta(std::string_view v) { return v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0; }

// A base address every launcher takes as it is: "http://" or "https://" in lower
// case (as launchers compare them), a server, and nothing that would stand
// between it and the paths appended to it (a query, a fragment), nor blanks,
// control characters or bytes beyond ASCII (written %XX instead). No user or
// password: the manifest is public. Given back ending with '/'.
std::string url_base(const std::string& opcion, const std::string& v) {
  if (!es_url_absoluta(v)) throw ErrorUso("--" + opcion + " pide una dirección absoluta http:// o https://: '" + v + "'");
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '?' || c == '#' || c == '\\') {
      throw ErrorUso("--" + opcion + ": '" + v + "' lleva espacios, '?', '#', '\\' o caracteres que no son ASCII");
    }
  }
  const std::size_t servidor = v.find("//") + 2;
  const std::string autoridad = v.substr(servidor, v.find('/', servidor) - servidor);
  if (autoridad.empty()) throw ErrorUso("--" + opcion + ": falta el servidor en '" + v + "'");
  if (autoridad.find('@') != std::string::npos) {
    throw ErrorUso("--" + opcion + ": '" + v + "' lleva usuario o contraseña, que el manifest haría públicos");
  }
  return v.back() == '/' ? v : v + '/';
}

// Checks what the options say together about where the files are served from.
void comprueba_direcciones(Opciones& o) {
  if (o.enlaza && !o.por_contenido) throw ErrorUso("--enlaza va con --por-contenido");
  if (o.servida && !o.por_contenido) throw ErrorUso("--servida va con --por-contenido");
  if (o.por_trozo && !o.por_contenido) throw ErrorUso("--objetos-por-trozo va con --por-contenido");
  if (o.solo_trozos && !o.por_trozo) throw ErrorUso("--solo-trozos va con --objetos-por-trozo");
  if (o.por_contenido) {
    // An entry's own address is followed only when it is absolute: a relative one
    // would send every launcher to base_url + path, where nothing is published.
    if (!es_url_absoluta(o.base_url)) {
      throw ErrorUso("--por-contenido pide una --base-url absoluta (http:// o https://), la dirección que sirve '" +
                     tvh::utf8_de_ruta(*o.por_contenido) + "': las entradas llevan su dirección completa");
    }
    o.base_url = url_base("base-url", o.base_url);
  }
  std::set<std::string> vistas;
  if (es_url_absoluta(o.base_url)) vistas.insert(url_base("base-url", o.base_url));
  for (const std::string& m : o.mirrors) {
    if (!vistas.insert(m).second) throw ErrorUso("--mirror repite una dirección: '" + m + "'");
  }
}

Opciones lee_opciones(const std::vector<std::string>& args) {
  Opciones o;
  using Accion = std::function<void(const std::string&)>;
  const std::map<std::string, Accion> acciones = {
      {"carpeta", [&](const std::string& v) { o.carpeta = tvh::ruta_de_utf8(v); }},
      {"salida", [&](const std::string& v) { o.salida = tvh::ruta_de_utf8(v); }},
      {"base-url", [&](const std::string& v) { o.base_url = v; }},
      {"version", [&](const std::string& v) { o.version = v; }},
      {"build", [&](const std::string& v) { o.build = v; }},
      {"trozo", [&](const std::string& v) { o.trozo = entero_positivo("trozo", v, std::int64_t{1} << 40); }},
      {"server-host", [&](const std::string& v) { o.server_host = v; }},
      {"config-wtf", [&](const std::string& v) { o.config_wtf = lee_config_wtf(v); }},
      {"launcher", [&](const std::string& v) { o.launcher = tvh::ruta_de_utf8(v); }},
      {"launcher-version", [&](const std::string& v) { o.launcher_version = v; }},
      {"launcher-url", [&](const std::string& v) { o.launcher_url = v; }},
      {"anterior", [&](const std::string& v) { o.anteriores.push_back(tvh::ruta_de_utf8(v)); }},
      {"mutable", [&](const std::string& v) { o.mutables.push_back(v); }},
      {"excluye", [&](const std::string& v) { o.excluidos.push_back(v); }},
      {"hilos", [&](const std::string& v) { o.hilos = static_cast<unsigned>(entero_positivo("hilos", v, 256)); }},
      {"clave-privada", [&](const std::string& v) { o.clave_privada = tvh::ruta_de_utf8(v); }},
      {"mirror", [&](const std::string& v) { o.mirrors.push_back(url_base("mirror", v)); }},
      {"por-contenido", [&](const std::string& v) { o.por_contenido = tvh::ruta_de_utf8(v); }},
      {"servida", [&](const std::string& v) { o.servida = tvh::ruta_de_utf8(v); }},
      {"bloque", [&](const std::string& v) { o.bloque = entero_positivo("bloque", v, tvh::kBloqueMaximo); }},
  };
  // Options that take no value.
  const std::map<std::string, std::function<void()>> interruptores = {
      {"enlaza", [&] { o.enlaza = true; }},
      {"objetos-por-trozo", [&] { o.por_trozo = true; }},
      {"solo-trozos", [&] { o.solo_trozos = true; }},
      {"sin-mapas", [&] { o.sin_mapas = true; }},
  };
  const std::set<std::string> repetibles = {"mutable", "anterior", "mirror", "excluye"};
  std::set<std::string> vistas;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto opcion = tvh::en_linea::parte_opcion(a);
    if (!opcion) throw ErrorUso("argumento inesperado: '" + a + "'");
    auto& [clave, valor] = *opcion;
    if (auto s = interruptores.find(clave); s != interruptores.end()) {
      if (valor) throw ErrorUso("--" + clave + " no lleva valor");
      if (!vistas.insert(clave).second) throw ErrorUso("--" + clave + " repetida");
      s->second();
      continue;
    }
    auto it = acciones.find(clave);
    if (it == acciones.end()) throw ErrorUso("opción desconocida: --" + clave);
    if (!valor) {
      if (i + 1 >= args.size()) throw ErrorUso("falta el valor de --" + clave);
      valor = args[++i];
    }
    if (valor->empty()) throw ErrorUso("--" + clave + " no admite un valor vacío");
    if (!repetibles.count(clave) && !vistas.insert(clave).second) throw ErrorUso("--" + clave + " repetida");
    it->second(*valor);
  }
  if (o.carpeta.empty() || o.salida.empty()) throw ErrorUso("faltan --carpeta y --salida");
  if (o.launcher.has_value() != o.launcher_version.has_value()) {
    throw ErrorUso("--launcher y --launcher-version van juntas");
  }
  if (o.launcher_url && !o.launcher) throw ErrorUso("--launcher-url pide --launcher");
  if (o.hilos == 0) o.hilos = std::max(1u, std::thread::hardware_concurrency());
  // The launcher takes a map only with such a block: whole blocks make whole chunks.
  if (o.bloque < tvh::kBloqueMinimo || (o.bloque & (o.bloque - 1)) != 0 || o.trozo % o.bloque != 0) {
    if (vistas.count("bloque")) {
      throw ErrorUso("--bloque pide una potencia de dos entre 4096 y 16777216 que divida --trozo: " +
                     std::to_string(o.bloque));
    }
    // Only the chunk size was chosen: its files go without maps.
    std::fprintf(stderr, "aviso: --trozo %lld no es múltiplo de un bloque de mapa: sin mapas\n",
                 static_cast<long long>(o.trozo));
    o.sin_mapas = true;
  }
  comprueba_direcciones(o);
  return o;
}

// ---------------------------------------------------------------------------
// Names

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool es_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int mas = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : -1;
    if (mas < 0 || s.size() - i <= static_cast<std::size_t>(mas)) return false;
    std::uint32_t cp = mas == 0 ? c : (c & (0x3fu >> mas));
    for (int k = 1; k <= mas; ++k) {
      auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3fu);
    }
    constexpr std::uint32_t minimo[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimo[mas] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += static_cast<std::size_t>(mas) + 1;
  }
  return true;
}

// What every launcher will judge the name by: a name it refuses would fail every
// install (Windows could not hold it, or it would stand where a download keeps its
// side files). The reason, as the launcher would log it; empty when the name is fine.
std::string rechazo_del_lanzador(std::string_view ruta) {
  try {
    std::string relativa;
    tvh::ruta_relativa_segura(ruta, relativa);
    return {};
  } catch (const tvh::Error& e) {
    return e.what();
  }
}

std::size_t largo_utf8(unsigned char c) { return c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4; }

// Matches the pattern item at patron[p] (anything but '*') against texto[t].
// On a match, moves p and t past it and returns true.
bool coincide_uno(std::string_view patron, std::size_t& p, std::string_view texto, std::size_t& t) {
  const char c = patron[p];
  if (c == '?') {
    p += 1;
    t += largo_utf8(static_cast<unsigned char>(texto[t]));
    return true;
  }
  if (c == '[') {
    std::size_t q = p + 1;
    const bool niega = q < patron.size() && (patron[q] == '!' || patron[q] == '^');
    if (niega) ++q;
    const auto ct = static_cast<unsigned char>(texto[t]);
    bool dentro = false;
    for (std::size_t primero = q; q < patron.size(); ) {
      if (patron[q] == ']' && q != primero) {
        if (dentro == niega) return false;
        p = q + 1;
        t += 1;
        return true;
      }
      const auto desde = static_cast<unsigned char>(patron[q]);
      if (q + 2 < patron.size() && patron[q + 1] == '-' && patron[q + 2] != ']') {
        dentro = dentro || (desde <= ct && ct <= static_cast<unsigned char>(patron[q + 2]));
        q += 3;
      } else {
        dentro = dentro || desde == ct;
        q += 1;
      }
    }
    // An unclosed '[' is a plain character.
  }
  std::size_t sig = p + 1;
  char literal = c;
  if (c == '\\' && sig < patron.size()) literal = patron[sig++];
  if (literal != texto[t]) return false;
  p = sig;
  t += 1;
  return true;
}

// fnmatch without flags: `*` also crosses '/', `?` is one (UTF-8) character,
// `[...]` a set of bytes with ranges and `!`/`^` negation, `\` quotes.
bool coincide(std::string_view patron, std::string_view texto) {
  std::size_t p = 0, t = 0;
  std::size_t estrella = std::string_view::npos, tras_estrella = 0;
  while (t < texto.size()) {
    if (p < patron.size() && patron[p] == '*') {
      estrella = p++;
      tras_estrella = t;
      continue;
    }
    if (p < patron.size() && coincide_uno(patron, p, texto, t)) continue;
    if (estrella == std::string_view::npos) return false;
    // Backtrack: the last '*' takes one more byte.
    p = estrella + 1;
    t = ++tras_estrella;
  }
  while (p < patron.size() && patron[p] == '*') ++p;
  return p == patron.size() && t == texto.size();
}

// ---------------------------------------------------------------------------
// Scanning

// A digest's 32 hexadecimal digits, held in the entry itself: a client of a
// million files has a million of them.
class Hex32 {
 public:
  Hex32& operator=(std::string_view s) {
    if (s.size() != d_.size()) throw tvh::Error("resumen de " + std::to_string(s.size()) + " cifras");
    std::copy(s.begin(), s.end(), d_.begin());
    return *this;
  }
  operator std::string_view() const { return {d_.data(), d_.size()}; }
  std::string texto() const { return std::string(d_.data(), d_.size()); }

 private:
  std::array<char, 32> d_{};
};

// What only a chunked file has, once hashed.
struct Troceado {
  std::vector<std::string> trozos;  // one digest per chunk
  std::string mapa;                 // the block map's bytes
};

// One file of the client. Its path on disk is the scanned folder's plus `ruta`
// (origen_de): no second copy of every path.
struct Entrada {
  std::string ruta;  // relative, '/' separated, UTF-8
  std::int64_t tam = 0;
  Hex32 md5;
  bool mutable_ = false;
  std::unique_ptr<Troceado> troceado;

  const std::vector<std::string>& trozos() const {
    static const std::vector<std::string> ninguno;
    return troceado ? troceado->trozos : ninguno;
  }
  const std::string& mapa() const {
    static const std::string ninguno;
    return troceado ? troceado->mapa : ninguno;
  }
};

fs::path origen_de(const fs::path& raiz, const Entrada& e) { return raiz / tvh::ruta_de_utf8(e.ruta); }

// What a scan leaves out because it is not the client: the launcher's own files in
// a folder an installer ran in, and what the operator's patterns name. Each
// list in the order met; folders end with '/'.
struct Apartados {
  std::vector<std::string> del_lanzador;  // .tvh/, side files of downloads, temporaries
  std::vector<std::pair<std::string, std::vector<std::string>>> por_patron;

  explicit Apartados(const std::vector<std::string>& patrones) {
    for (const std::string& p : patrones) por_patron.emplace_back(p, std::vector<std::string>{});
  }
  // Whether `rel` (a folder when `carpeta`) is left out, noting it if so.
  bool aparta(const std::string& rel, bool carpeta) {
    const std::size_t barra = rel.rfind('/');
    const std::string_view nombre = std::string_view(rel).substr(barra == std::string::npos ? 0 : barra + 1);
    // The launcher refuses `.tvh` at the top in any case, and side-file names anywhere.
    const bool es_tvh = nombre.size() == 4 && std::equal(nombre.begin(), nombre.end(), ".tvh", [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if ((barra == std::string::npos && es_tvh) ||
        (!carpeta && tvh::es_nombre_auxiliar(nombre))) {
      del_lanzador.push_back(carpeta ? rel + "/" : rel);
      return true;
    }
    for (auto& [patron, vistos] : por_patron) {
      if (coincide(patron, rel)) {
        vistos.push_back(carpeta ? rel + "/" : rel);
        return true;
      }
    }
    return false;
  }

  // One line per cause on stderr, with the first few names of each.
  void informa() const {
    auto linea = [](const std::string& causa, const std::vector<std::string>& nombres) {
      std::string texto;
      constexpr std::size_t kMostrados = 5;
      for (std::size_t i = 0; i < nombres.size() && i < kMostrados; ++i) texto += (i ? ", '" : " '") + nombres[i] + "'";
      if (nombres.size() > kMostrados) texto += " y " + std::to_string(nombres.size() - kMostrados) + " más";
      std::fprintf(stderr, "excluido (%s): %zu:%s\n", causa.c_str(), nombres.size(), texto.c_str());
    };
    if (!del_lanzador.empty()) linea("del lanzador, no del cliente", del_lanzador);
    for (const auto& [patron, vistos] : por_patron) {
      if (vistos.empty()) {
        std::fprintf(stderr, "aviso: --excluye '%s' no coincide con nada\n", patron.c_str());
      } else {
        linea("--excluye '" + patron + "'", vistos);
      }
    }
  }
};

// `excluidas`: files of the publication itself; `carpetas_excluidas`: its folders.
// Calls `f(i)` for every i below `n` on `hilos` threads; the first error thrown
// is thrown again once all have stopped.
template <class F>
void en_paralelo(std::size_t n, unsigned hilos, F f) {
  std::atomic<std::size_t> siguiente{0};
  std::atomic<bool> fallo{false};
  std::exception_ptr error;
  std::mutex m;
  auto trabaja = [&] {
    for (std::size_t i = siguiente++; i < n && !fallo; i = siguiente++) {
      try {
        f(i);
      } catch (...) {
        std::lock_guard lk(m);
        if (!error) error = std::current_exception();
        fallo = true;
      }
    }
  };
  std::vector<std::thread> otros;
  for (unsigned h = 1; h < hilos && h < n; ++h) otros.emplace_back(trabaja);
  trabaja();
  for (auto& t : otros) t.join();
  if (error) std::rethrow_exception(error);
}

std::vector<Entrada> recorre(const fs::path& raiz, const std::set<std::string>& excluidas,
                             const std::set<std::string>& carpetas_excluidas, Apartados& apartados, unsigned hilos) {
  std::vector<Entrada> r;
  std::error_code ec;
  fs::recursive_directory_iterator it(raiz, ec);
  // Every path the walk gives starts with the folder's own, as given.
  const std::string prefijo = tvh::utf8_de_ruta(raiz);
  const bool barra_invertida = fs::path::preferred_separator == '\\';
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& d = *it;
    std::error_code ec_tipo;
    const bool carpeta = d.is_directory(ec_tipo);
    if (!carpeta && !d.is_regular_file(ec_tipo)) continue;  // links to files are followed
    std::string rel = tvh::utf8_de_ruta(d.path());
    rel.erase(0, prefijo.size() + (prefijo.empty() || prefijo.back() == '/' || prefijo.back() == '\\' ? 0 : 1));
    if (barra_invertida) std::replace(rel.begin(), rel.end(), '\\', '/');
    if (excluidas.count(rel)) continue;
    if (std::any_of(carpetas_excluidas.begin(), carpetas_excluidas.end(),
                    [&](const std::string& c) { return rel == c || rel.compare(0, c.size() + 1, c + "/") == 0; })) {
      if (carpeta) it.disable_recursion_pending();
      continue;
    }
    if (apartados.aparta(rel, carpeta)) {
      if (carpeta) it.disable_recursion_pending();
      continue;
    }
    if (carpeta) continue;
    if (!es_utf8(rel)) throw tvh::Error("nombre que no es UTF-8 válido: '" + rel + "'");
    if (std::string por_que = rechazo_del_lanzador(rel); !por_que.empty()) {
      throw tvh::Error("nombre que el lanzador no admite: '" + rel + "' (" + por_que + ")");
    }
    Entrada e;
    e.ruta = std::move(rel);
    r.push_back(std::move(e));
  }
  if (ec) throw tvh::Error("no se pudo recorrer '" + tvh::utf8_de_ruta(raiz) + "': " + tvh::texto_codigo(ec));
  // std::string compares as unsigned bytes: a stable order on every platform.
  std::sort(r.begin(), r.end(), [](const Entrada& a, const Entrada& b) { return a.ruta < b.ruta; });
  // As the launcher will judge the list, in flat tables of views: two names one
  // file on Windows, or a file where another's folder goes in other letter case.
  tvh::RutasVistas vistas(r.size());
  for (const Entrada& e : r) {
    if (std::optional<std::string_view> previa = vistas.busca(e.ruta)) {
      throw tvh::Error("'" + std::string(*previa) + "' y '" + e.ruta + "' solo difieren en mayúsculas (Windows no los distingue)");
    }
    if (std::optional<std::string> motivo = vistas.anota_o_motivo(e.ruta)) {
      throw tvh::Error("el lanzador no aceptaría el manifest: " + *motivo);
    }
  }
  // The sizes, each a call to the system, on every core.
  en_paralelo(r.size(), hilos, [&](std::size_t i) { r[i].tam = tvh::atributos(origen_de(raiz, r[i])).tam; });
  return r;
}

// ---------------------------------------------------------------------------
// Hashing

using Bloque = std::unique_ptr<char[]>;
Bloque bloque_nuevo() { return Bloque(new char[BLOQUE]); }

// Fills `destino` unless the file ends first; returns the bytes read.
std::size_t llena(tvh::Fichero& f, char* destino, std::size_t n) {
  std::size_t hecho = 0;
  while (hecho < n) {
    std::size_t r = f.lee(destino + hecho, n - hecho);
    if (r == 0) break;
    hecho += r;
  }
  return hecho;
}

std::string md5_fichero(const fs::path& p) {
  tvh::Fichero f(p, tvh::Fichero::Modo::leer);
  tvh::Md5 md5;
  Bloque b = bloque_nuevo();
  for (std::size_t n; (n = llena(f, b.get(), BLOQUE)) > 0;) md5.actualiza(b.get(), n);
  return md5.hex();
}

// Hashes the entries on a pool of threads, each file read once by one worker, the
// largest first so the tail is short. A chunked file's whole digest and its chunk
// digests run over each block at once (interleaved, at the cost of about one
// digest), and its block map is made from the same bytes.
class Resumidor {
 public:
  Resumidor(const fs::path& raiz, std::vector<Entrada>& entradas, std::int64_t trozo, std::optional<std::int64_t> bloque,
            unsigned hilos)
      : raiz_(raiz), entradas_(entradas), trozo_(trozo), bloque_(bloque), hilos_(hilos) {
    for (std::size_t i = 0; i < entradas_.size(); ++i) orden_.push_back(i);
    std::stable_sort(orden_.begin(), orden_.end(),
                     [&](std::size_t a, std::size_t b) { return entradas_[a].tam > entradas_[b].tam; });
    for (const Entrada& e : entradas_) total_ += e.tam;
  }

  // Runs the workers and reports progress on stderr: a live line on a terminal,
  // otherwise a line every 10 s. Throws the first worker's error.
  void ejecuta() {
    inicio_ = Reloj::now();
    std::vector<std::thread> hilos;
    activos_ = hilos_;
    for (unsigned i = 0; i < hilos_; ++i) hilos.emplace_back([this] { trabajador(); });
    {
      std::unique_lock lk(m_);
      auto aviso = inicio_ + std::chrono::seconds(1);
      while (activos_ > 0) {
        if (fin_cv_.wait_until(lk, aviso) == std::cv_status::timeout) {
          informa();
          aviso += std::chrono::seconds(1);
        }
      }
    }
    for (auto& h : hilos) h.join();
    if (!error_) informa();
    progreso_.termina();
    if (error_) std::rethrow_exception(error_);
  }

  double segundos() const { return std::chrono::duration<double>(Reloj::now() - inicio_).count(); }
  std::int64_t total() const { return total_; }

 private:
  void informa() {
    double seg = segundos();
    double b = static_cast<double>(bytes_hechos_.load());
    char texto[160];
    std::snprintf(texto, sizeof texto, "  MD5: %zu/%zu ficheros, %.2f/%.2f GB, %.0f MB/s", ficheros_hechos_.load(),
                  entradas_.size(), b / 1e9, static_cast<double>(total_) / 1e9, seg > 0 ? b / 1e6 / seg : 0.0);
    progreso_.muestra(texto);
  }

  void trabajador() {
    try {
      Bloque propio = bloque_nuevo();
      for (std::size_t i = siguiente_++; i < orden_.size() && !cancelar_; i = siguiente_++) {
        Entrada& e = entradas_[orden_[i]];
        if (e.tam > trozo_) {
          resume_troceado(e, propio.get());
        } else {
          resume(e, propio.get());
        }
        ++ficheros_hechos_;
      }
    } catch (const Cancelado&) {
    } catch (...) {
      registra_error(std::current_exception());
    }
    std::lock_guard lk(m_);
    --activos_;
    fin_cv_.notify_all();
  }

  void registra_error(std::exception_ptr e) {
    std::lock_guard lk(m_);
    if (!error_) error_ = e;
    cancelar_ = true;
  }

  void cuenta(std::size_t n) {
    bytes_hechos_ += static_cast<std::int64_t>(n);
    if (cancelar_) throw Cancelado{};
  }

  static void comprueba_tam(const Entrada& e, std::int64_t leidos) {
    if (leidos != e.tam) throw tvh::Error("'" + e.ruta + "' cambió mientras se leía");
  }

  void resume(Entrada& e, char* b) {
    tvh::Fichero f(origen_de(raiz_, e), tvh::Fichero::Modo::leer);
    tvh::Md5 md5;
    std::int64_t leidos = 0;
    for (std::size_t n; (n = llena(f, b, BLOQUE)) > 0;) {
      md5.actualiza(b, n);
      leidos += static_cast<std::int64_t>(n);
      cuenta(n);
    }
    comprueba_tam(e, leidos);
    e.md5 = md5.hex();
  }

  void resume_troceado(Entrada& e, char* b) {
    tvh::Fichero f(origen_de(raiz_, e), tvh::Fichero::Modo::leer);
    auto t = std::make_unique<Troceado>();
    tvh::Md5Valor total, trozo;
    std::optional<tvh::ConstructorMapa> mapa;
    if (bloque_) mapa.emplace(*bloque_);
    std::int64_t leidos = 0, en_trozo = 0;
    for (std::size_t n; (n = llena(f, b, BLOQUE)) > 0;) {
      for (std::size_t hecho = 0; hecho < n;) {
        const auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - hecho), trozo_ - en_trozo));
        tvh::actualiza_par(total, trozo, b + hecho, k);
        hecho += k;
        en_trozo += static_cast<std::int64_t>(k);
        if (en_trozo == trozo_) {
          t->trozos.push_back(trozo.hex());
          trozo = tvh::Md5Valor{};
          en_trozo = 0;
        }
      }
      if (mapa) mapa->actualiza(b, n);
      leidos += static_cast<std::int64_t>(n);
      cuenta(n);
    }
    comprueba_tam(e, leidos);
    if (en_trozo > 0) t->trozos.push_back(trozo.hex());
    e.md5 = total.hex();
    if (mapa) t->mapa = tvh::bytes_mapa(mapa->termina(total.bytes()));
    e.troceado = std::move(t);
  }

  const fs::path raiz_;
  std::vector<Entrada>& entradas_;
  const std::int64_t trozo_;
  const std::optional<std::int64_t> bloque_;
  const unsigned hilos_;
  std::vector<std::size_t> orden_;
  std::int64_t total_ = 0;
  Reloj::time_point inicio_;

  std::atomic<std::size_t> siguiente_{0};
  std::atomic<std::size_t> ficheros_hechos_{0};
  std::atomic<std::int64_t> bytes_hechos_{0};
  std::atomic<bool> cancelar_{false};

  std::mutex m_;
  std::condition_variable fin_cv_;
  unsigned activos_ = 0;
  std::exception_ptr error_;
  tvh::Progreso progreso_{stderr};
};

// ---------------------------------------------------------------------------

// Every path earlier versions had or deleted that this one does not publish, in
// byte order. A player may skip versions, so a path deleted once stays in
// "borrar" until it is published again. Paths are compared as the launcher
// compares them (clave_de_ruta): a name published again in other letter case is
// the same file on Windows, and deleting it would delete the published one.
// `entradas` are in byte order.
Json borrar_de(const tvh::anteriores::Anteriores& a, const std::vector<Entrada>& entradas) {
  // The published paths' folded forms by a hash of each, compared in full only
  // when the hash matches: no second copy of every path.
  auto hash = [](const std::string& s) { return std::hash<std::string>{}(s); };
  std::vector<std::pair<std::size_t, std::size_t>> plegadas;  // hash, entry
  plegadas.reserve(entradas.size());
  for (std::size_t i = 0; i < entradas.size(); ++i) plegadas.emplace_back(hash(tvh::clave_de_ruta(entradas[i].ruta)), i);
  std::sort(plegadas.begin(), plegadas.end());
  auto publicada_plegada = [&](const std::string& clave) {
    const std::size_t h = hash(clave);
    auto it = std::lower_bound(plegadas.begin(), plegadas.end(), std::pair<std::size_t, std::size_t>(h, 0));
    for (; it != plegadas.end() && it->first == h; ++it) {
      if (tvh::clave_de_ruta(entradas[it->second].ruta) == clave) return true;
    }
    return false;
  };
  auto publicada = [&](std::string_view ruta) {
    auto it = std::lower_bound(entradas.begin(), entradas.end(), ruta,
                               [](const Entrada& e, std::string_view r) { return e.ruta < r; });
    return it != entradas.end() && it->ruta == ruta;
  };
  // Only what goes is kept, each once, in byte order.
  std::vector<std::string> van, avisos;
  a.recorre([&](std::string_view vieja, bool fichero) {
    if (publicada(vieja)) return;
    if (publicada_plegada(tvh::clave_de_ruta(vieja))) {
      if (fichero) avisos.emplace_back(vieja);
      return;
    }
    // A file that is now a folder of published files goes too: a player who
    // still has the old file needs it gone, and the launcher never deletes a folder
    // through `borrar`.
    van.emplace_back(vieja);
  });
  for (auto* v : {&van, &avisos}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  for (const std::string& vieja : avisos) std::fprintf(stderr, "aviso: '%s' solo cambia de mayúsculas; no se borra\n", vieja.c_str());
  Json borrar = Json::array();
  for (std::string& vieja : van) borrar.push_back(std::move(vieja));
  return borrar;
}

// ---------------------------------------------------------------------------
// Publishing by content

// Where a file's bytes are published when each is named by its digest: the same
// bytes keep their address from one version to the next (caches stay warm) and
// other bytes never take it (no cache can hand a launcher yesterday's file).
std::string ruta_objeto(std::string_view md5) {
  return "objetos/" + std::string(md5.substr(0, 2)) + "/" + std::string(md5);
}

struct Colocados {
  std::size_t objetos = 0;       // distinct contents
  std::size_t nuevos = 0;        // objects that were not there before
  std::size_t servidos = 0;      // already in the served folder
  std::int64_t bytes_copiados = 0;
};

// One object: a whole file, or one chunk of it.
struct Pieza {
  const Entrada* e;
  std::string_view md5;
  std::int64_t desde = 0;
  std::int64_t tam = 0;
  bool entera() const { return desde == 0 && tam == e->tam; }
};

// Copies the bytes of `p` into the fresh file `temporal`, checking on the way that
// they are still those whose digest names the copy.
void copia_comprobando(const fs::path& raiz, const Pieza& p, const fs::path& temporal) {
  tvh::Fichero de(origen_de(raiz, *p.e), tvh::Fichero::Modo::leer);
  tvh::Fichero a(temporal, tvh::Fichero::Modo::crear);
  tvh::Md5 md5;
  Bloque b = bloque_nuevo();
  std::int64_t hecho = 0;
  while (hecho < p.tam) {
    const auto pide = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(BLOQUE), p.tam - hecho));
    std::size_t n = 0;
    while (n < pide) {
      const std::size_t r = de.lee_en(p.desde + hecho + static_cast<std::int64_t>(n), b.get() + n, pide - n);
      if (r == 0) break;
      n += r;
    }
    if (n == 0) break;
    md5.actualiza(b.get(), n);
    a.escribe_en(hecho, b.get(), n);
    hecho += static_cast<std::int64_t>(n);
  }
  if (hecho != p.tam || md5.hex() != p.md5 || (p.entera() && de.tam() != p.tam)) {
    throw tvh::Error("'" + p.e->ruta + "' cambió mientras se publicaba");
  }
  a.confirma();
  a.cierra();
}

// Puts every distinct content of `entradas` at CARPETA/objetos/xx/<md5>, each
// whole under its name (made beside it and renamed in) before any manifest names
// it. A copy already there with the right size is kept: only this tool writes
// there, always whole. With `enlaza` each object is a hard link to the file just
// hashed, made again at every run, so an object that was a link to a file
// rewritten since is replaced; where no link can be made, the bytes are copied.
// With `servida`, CARPETA is a staging folder: an object the served folder already
// has with the right size is not made again. With `por_trozo`, each chunk of a
// chunked file is an object too (copied, never linked), and with `solo_trozos`
// its whole object is not made.
Colocados coloca_objetos(const fs::path& carpeta, const fs::path& raiz, const std::vector<Entrada>& entradas,
                         std::int64_t trozo, const Opciones& o) {
  const bool enlaza = o.enlaza;
  std::vector<Pieza> piezas;
  piezas.reserve(entradas.size());
  for (const Entrada& e : entradas) {
    const bool troceado = e.tam > trozo;
    if (!troceado || !o.solo_trozos) piezas.push_back({&e, e.md5, 0, e.tam});
    if (!troceado || !o.por_trozo) continue;
    for (std::size_t k = 0; k < e.trozos().size(); ++k) {
      const std::int64_t desde = static_cast<std::int64_t>(k) * trozo;
      piezas.push_back({&e, e.trozos()[k], desde, std::min(trozo, e.tam - desde)});
    }
  }
  // Each content once (the first in the list's order), without a set of every digest.
  std::stable_sort(piezas.begin(), piezas.end(), [](const Pieza& a, const Pieza& b) { return a.md5 < b.md5; });
  piezas.erase(std::unique(piezas.begin(), piezas.end(), [](const Pieza& a, const Pieza& b) { return a.md5 == b.md5; }),
               piezas.end());
  Colocados c;
  std::set<fs::path> cambiadas;
  bool avisado = false;
  tvh::Progreso progreso(stderr);
  for (const Pieza& p : piezas) {
    const Entrada& e = *p.e;
    ++c.objetos;
    if (o.servida) {
      const std::optional<tvh::Atributos> servido = tvh::atributos_fichero(*o.servida / tvh::ruta_de_utf8(ruta_objeto(p.md5)));
      if (servido && servido->tam == p.tam) {
        ++c.servidos;
        continue;
      }
    }
    const fs::path destino = carpeta / tvh::ruta_de_utf8(ruta_objeto(p.md5));
    fs::path temporal = destino;
    temporal += ".tmp";
    const std::optional<tvh::Atributos> habia = tvh::atributos_propios(destino);
    const bool enlazable = enlaza && p.entera();
    if (!enlazable && habia && habia->tam == p.tam) {
      // A link from an earlier run with --enlaza shares its bytes with the
      // client's file: it becomes a copy of its own. (The C library's stat says
      // one name on Windows whatever the file has.)
      const std::optional<tvh::Identidad> id = tvh::identidad(destino);
      if (id && id->enlaces == 1) continue;
    }
    tvh::crea_carpetas(destino.parent_path());
    std::error_code ec;
    if (enlazable) {
      tvh::borra(temporal);
      // To the file itself: a link to a symbolic link would be that link, whose
      // target may mean something else from the objects' folder.
      if (std::optional<fs::path> real = tvh::ruta_real(origen_de(raiz, e))) {
        fs::create_hard_link(*real, temporal, ec);
      } else {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
      }
      if (ec && !avisado) {
        std::fprintf(stderr, "aviso: no se pudo enlazar '%s' en '%s' (%s); se copia lo que no se pueda enlazar\n",
                     e.ruta.c_str(), tvh::utf8_de_ruta(carpeta).c_str(), tvh::texto_codigo(ec).c_str());
        avisado = true;
      }
    }
    if (!enlazable || ec) {
      copia_comprobando(raiz, p, temporal);
      c.bytes_copiados += p.tam;
    }
    tvh::reemplaza(temporal, destino);
    c.nuevos += !habia;
    cambiadas.insert(destino.parent_path());
    char texto[128];
    std::snprintf(texto, sizeof texto, "  objetos: %zu, %.2f GB copiados", c.objetos,
                  static_cast<double>(c.bytes_copiados) / 1e9);
    progreso.muestra(texto);
  }
  // The objects' names are on the storage device before a manifest names them.
  for (const fs::path& sub : cambiadas) tvh::confirma_carpeta(sub);
  progreso.termina();
  return c;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The manifest's text

// A JSON string as nlohmann writes it (no escapes beyond the required ones;
// `v` is valid UTF-8).
void cita(std::string& s, std::string_view v) {
  s += '"';
  for (char c : v) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
          s += u;
        } else {
          s += c;
        }
    }
  }
  s += '"';
}

void cifra(std::string& s, std::int64_t n) {
  char b[24];
  auto [fin, ec] = std::to_chars(b, b + sizeof b, n);
  s.append(b, fin);
}

// The text and where its entries lie, for the reading in parts.
struct Texto {
  std::string texto;
  std::size_t cabecera = 0;  // the document up to the entries' list, "[\n" included
  // [start, end) of each kLote-th entry's run of entries, in `texto`.
  std::vector<std::pair<std::size_t, std::size_t>> lotes;
};

constexpr std::size_t kLote = 8192;
constexpr std::size_t kHilosLectura = 4;

// The document `m` (every key but "files") with the entries written as
// nlohmann's dump(1, ' ') would write them, straight from `entradas`: the same
// bytes without a document tree of every entry.
Texto texto_del_manifest(Json& m, const std::vector<Entrada>& entradas, const Opciones& o,
                          const std::string& prefijo_mapas) {
  m["files"] = Json::array();
  Texto t;
  t.texto = m.dump(1, ' ', false, Json::error_handler_t::strict);
  m.erase("files");
  // ... "files": []\n}
  t.texto.resize(t.texto.size() - 3);
  t.texto += '\n';
  t.cabecera = t.texto.size();
  if (entradas.empty()) {
    t.texto.resize(t.texto.size() - 1);
    t.texto += "]\n}\n";
    return t;
  }
  std::size_t estimado = t.texto.size() + 16;
  for (const Entrada& e : entradas) estimado += 96 + e.ruta.size() + (o.por_contenido ? o.base_url.size() + 48 : 0) + 38 * e.trozos().size();
  t.texto.reserve(estimado);
  const std::string url_trozos = o.base_url + "objetos/";
  std::size_t inicio_lote = 0;
  for (std::size_t i = 0; i < entradas.size(); ++i) {
    const Entrada& e = entradas[i];
    if (i > 0) t.texto += ",\n";
    if (i % kLote == 0) inicio_lote = t.texto.size();
    std::string& s = t.texto;
    s += "  {\n   \"path\": ";
    cita(s, e.ruta);
    s += ",\n   \"size\": ";
    cifra(s, e.tam);
    s += ",\n   \"md5\": ";
    cita(s, e.md5);
    const bool troceado = e.tam > o.trozo;
    if (o.por_contenido && !(troceado && o.solo_trozos)) {
      s += ",\n   \"url\": ";
      cita(s, o.base_url + ruta_objeto(e.md5));
    }
    if (troceado) {
      s += ",\n   \"chunks\": [";
      for (std::size_t k = 0; k < e.trozos().size(); ++k) {
        s += k ? ",\n    " : "\n    ";
        cita(s, e.trozos()[k]);
      }
      s += e.trozos().empty() ? "]" : "\n   ]";
      // Each chunk at <url_trozos>xx/<its md5>, as objects are below objetos/.
      if (o.por_trozo) {
        s += ",\n   \"url_trozos\": ";
        cita(s, url_trozos);
      }
    }
    if (e.mutable_) s += ",\n   \"mutable\": true";
    if (!e.mapa().empty()) {
      s += ",\n   \"mapa\": ";
      cita(s, prefijo_mapas + tvh::ruta_mapa(e.md5));
    }
    s += "\n  }";
    if ((i + 1) % kLote == 0 || i + 1 == entradas.size()) t.lotes.emplace_back(inicio_lote, t.texto.size());
  }
  t.texto += "\n ]\n}\n";
  return t;
}

// The document about to be published, read back by the launcher's own reader,
// in parts of kLote entries on up to kHilosLectura threads (each part a whole document: the
// same keys, a run of entries): a manifest any launcher would refuse, in whole or
// in one entry, is never written. Paths across parts were judged by the scan.
void comprueba_en_lotes(const Texto& t, unsigned hilos) {
  if (t.lotes.empty()) {
    tvh::en_linea::comprueba_como_lanzador(t.texto);
    return;
  }
  std::atomic<std::size_t> siguiente{0};
  std::mutex m;
  std::exception_ptr error;
  auto trabaja = [&] {
    std::string documento;
    for (std::size_t i = siguiente++; i < t.lotes.size(); i = siguiente++) {
      {
        std::lock_guard lk(m);
        if (error) return;
      }
      documento.assign(t.texto, 0, t.cabecera);
      documento.append(t.texto, t.lotes[i].first, t.lotes[i].second - t.lotes[i].first);
      documento += "\n ]\n}\n";
      try {
        tvh::en_linea::comprueba_como_lanzador(documento);
      } catch (...) {
        std::lock_guard lk(m);
        if (!error) error = std::current_exception();
        return;
      }
    }
  };
  // A few threads are enough to keep up with the compressed copy beside them;
  // each holds a part's document and its reading.
  std::vector<std::thread> pool;
  const std::size_t cuantos = std::min<std::size_t>({hilos, kHilosLectura, t.lotes.size()});
  for (std::size_t h = 1; h < cuantos; ++h) pool.emplace_back(trabaja);
  trabaja();
  for (auto& h : pool) h.join();
  if (error) std::rethrow_exception(error);
}

struct Mapas {
  std::size_t cuantos = 0;
  std::size_t nuevos = 0;
  std::int64_t bytes = 0;
};

// Every chunked file's block map in `carpeta` (`<manifest>.mapas/xx/<md5>.mapa`),
// each whole and committed, before any manifest names it. Maps of digests no
// longer published stay, as objects do: a launcher holding an older manifest may
// still ask for them.
Mapas coloca_mapas(const fs::path& carpeta, const std::vector<Entrada>& entradas) {
  Mapas m;
  std::set<std::string> vistos;
  std::set<fs::path> cambiadas;
  for (const Entrada& e : entradas) {
    if (e.mapa().empty() || !vistos.insert(e.md5.texto()).second) continue;
    const fs::path destino = carpeta / tvh::ruta_de_utf8(tvh::ruta_mapa(e.md5));
    tvh::crea_carpetas(destino.parent_path());
    const bool habia = tvh::atributos_fichero(destino).has_value();
    if (tvh::en_linea::publica_fichero(destino, e.mapa())) cambiadas.insert(destino.parent_path());
    ++m.cuantos;
    m.nuevos += !habia;
    m.bytes += static_cast<std::int64_t>(e.mapa().size());
  }
  for (const fs::path& sub : cambiadas) tvh::confirma_carpeta(sub);
  return m;
}

std::string nombre_relativo(const fs::path& p, const fs::path& raiz) {
  fs::path rel = fs::weakly_canonical(p).lexically_relative(raiz);
  if (rel.empty() || *rel.begin() == "..") return {};
  return tvh::utf8_de_ruta(rel.generic_u8string());
}

int publica(const Opciones& o) {
  std::error_code ec;
  if (!fs::is_directory(o.carpeta, ec)) throw ErrorUso("--carpeta no es una carpeta: '" + tvh::utf8_de_ruta(o.carpeta) + "'");
  if (o.launcher && !tvh::es_fichero(*o.launcher)) {
    throw ErrorUso("--launcher no es un fichero: '" + tvh::utf8_de_ruta(*o.launcher) + "'");
  }
  // Judged now rather than found unusable after minutes of hashing; their paths
  // are read again once the new list is known.
  std::optional<tvh::anteriores::Anteriores> anteriores;
  std::optional<std::string> clave;
  std::int64_t serie = 0;
  try {
    anteriores.emplace(o.anteriores);
    if (o.clave_privada) {
      clave = tvh::firmas::lee_clave_privada(*o.clave_privada);
      serie = tvh::firmas::serie_siguiente(anteriores->serie());
    }
  } catch (const tvh::anteriores::ErrorAnterior& e) {
    throw ErrorUso(e.what());
  }
  // Made now rather than found missing after minutes of hashing.
  if (const fs::path carpeta_salida = o.salida.parent_path(); !carpeta_salida.empty()) {
    tvh::crea_carpetas(carpeta_salida);
  }

  const fs::path raiz = fs::canonical(o.carpeta);
  if (o.por_contenido) {
    const fs::path objetos = *o.por_contenido / "objetos";
    if (!nombre_relativo(objetos, raiz).empty()) {
      throw ErrorUso("--por-contenido: '" + tvh::utf8_de_ruta(objetos) + "' quedaría dentro de --carpeta");
    }
    tvh::crea_carpetas(objetos);
    if (o.servida) {
      std::error_code e1, e2;
      if (!fs::is_directory(*o.servida, e1)) throw ErrorUso("--servida no es una carpeta: '" + tvh::utf8_de_ruta(*o.servida) + "'");
      const fs::path salida = o.salida.parent_path().empty() ? fs::path(".") : o.salida.parent_path();
      if (fs::equivalent(*o.servida, *o.por_contenido, e1) || fs::equivalent(*o.servida, salida, e2)) {
        throw ErrorUso("--servida es la carpeta que se sirve: --salida y --por-contenido van a otra, la preparada");
      }
    }
  }
  fs::path salida_gz = o.salida;
  salida_gz += ".gz";
  // The block maps' folder beside the manifest, named after it.
  fs::path carpeta_mapas = o.salida;
  carpeta_mapas += ".mapas";
  std::set<std::string> excluidas, carpetas_excluidas;
  if (std::string rel = nombre_relativo(carpeta_mapas, raiz); !rel.empty()) carpetas_excluidas.insert(rel);
  for (const fs::path& p : {o.salida, salida_gz}) {
    fs::path temporal = p;
    temporal += ".tmp";
    for (const fs::path& q : {p, temporal}) {
      if (std::string rel = nombre_relativo(q, raiz); !rel.empty()) excluidas.insert(rel);
    }
  }

  Apartados apartados(o.excluidos);
  std::vector<Entrada> entradas = recorre(raiz, excluidas, carpetas_excluidas, apartados, o.hilos);
  apartados.informa();
  std::size_t mutables = 0;
  for (const std::string& patron : o.mutables) {
    std::size_t vistos = 0;
    for (Entrada& e : entradas) {
      if (coincide(patron, e.ruta)) {
        mutables += !e.mutable_;
        e.mutable_ = true;
        ++vistos;
      }
    }
    if (vistos == 0) std::fprintf(stderr, "aviso: --mutable '%s' no coincide con ningún fichero\n", patron.c_str());
  }

  Resumidor resumidor(raiz, entradas, o.trozo, o.sin_mapas ? std::nullopt : std::optional<std::int64_t>(o.bloque), o.hilos);
  resumidor.ejecuta();
  const double segundos = resumidor.segundos();

  Json borrar;
  try {
    borrar = borrar_de(*anteriores, entradas);
  } catch (const tvh::anteriores::ErrorAnterior& e) {
    // Changed since it was judged.
    throw tvh::Error(e.what());
  }
  std::optional<Colocados> colocados;
  if (o.por_contenido) colocados = coloca_objetos(*o.por_contenido, raiz, entradas, o.trozo, o);
  const Mapas mapas = coloca_mapas(carpeta_mapas, entradas);
  const std::string prefijo_mapas = tvh::codifica_ruta(tvh::utf8_de_ruta(carpeta_mapas.filename())) + "/";

  Json m;
  m["version"] = o.version;
  m["build"] = o.build;
  m["base_url"] = o.base_url;
  if (!o.mirrors.empty()) m["mirrors"] = o.mirrors;
  m["chunk"] = o.trozo;
  m["total"] = resumidor.total();
  if (clave) m["serie"] = serie;
  if (o.server_host) m["server_host"] = *o.server_host;
  if (o.config_wtf) m["config_wtf"] = *o.config_wtf;
  if (o.launcher) {
    m["launcher"] = Json::object();
    m["launcher"]["md5"] = md5_fichero(*o.launcher);
    if (clave) m["launcher"]["sha256"] = tvh::firmas::sha256_fichero(*o.launcher);
    m["launcher"]["version"] = *o.launcher_version;
    m["launcher"]["url"] = o.launcher_url ? *o.launcher_url : tvh::utf8_de_ruta(o.launcher->filename());
  }
  const std::size_t a_borrar = borrar.size();
  if (!borrar.empty()) m["borrar"] = std::move(borrar);
  std::size_t con_trozos = 0, trozos = 0;
  for (const Entrada& e : entradas) {
    if (e.tam > o.trozo) {
      ++con_trozos;
      trozos += e.trozos().size();
    }
  }
  const std::size_t ficheros = entradas.size();
  Texto t = texto_del_manifest(m, entradas, o, prefijo_mapas);
  // What the document needs is in its text now.
  std::vector<Entrada>().swap(entradas);
  // The compressed copy and the signature while the launcher's reader judges it,
  // each on a thread of its own.
  std::string comprimido;
  std::thread gz([&] { comprimido = tvh::gzip(t.texto, o.hilos); });
  std::exception_ptr fallo_firma;
  std::thread firmador([&] {
    try {
      if (clave) tvh::firmas::escribe_firma(o.salida, t.texto, *clave);
    } catch (...) {
      fallo_firma = std::current_exception();
    }
  });
  std::exception_ptr fallo_lectura;
  try {
    comprueba_en_lotes(t, o.hilos);
  } catch (...) {
    fallo_lectura = std::current_exception();
  }
  gz.join();
  firmador.join();
  if (fallo_lectura) std::rethrow_exception(fallo_lectura);
  if (fallo_firma) std::rethrow_exception(fallo_firma);
  // The signature and the compressed copy first: once the manifest is in place,
  // so are they.
  tvh::en_linea::publica_fichero(salida_gz, comprimido);
  tvh::en_linea::publica_fichero(o.salida, t.texto);
  if (!clave) {
    // A signature left by an earlier signed run signs other bytes.
    fs::path firma = o.salida;
    firma += ".sig";
    if (tvh::borra(firma)) std::fprintf(stderr, "aviso: '%s' firmaba otro manifest; borrada\n", tvh::utf8_de_ruta(firma).c_str());
  }

  double gb = static_cast<double>(resumidor.total()) / 1e9;
  std::fprintf(stderr,
               "%s: %zu ficheros, %.2f GB, %zu troceados (%zu trozos de %lld bytes), %zu mutables, %zu a borrar; "
               "MD5 en %.1f s (%.0f MB/s, %u hilos)\n",
               tvh::utf8_de_ruta(o.salida).c_str(), ficheros, gb, con_trozos, trozos,
               static_cast<long long>(o.trozo), mutables, a_borrar,
               segundos, segundos > 0 ? gb * 1e3 / segundos : 0.0, o.hilos);
  if (mapas.cuantos > 0) {
    std::fprintf(stderr, "%s: %zu mapas de bloques (%zu nuevos), %lld bytes (%.4f %% del cliente)\n",
                 tvh::utf8_de_ruta(carpeta_mapas).c_str(), mapas.cuantos, mapas.nuevos,
                 static_cast<long long>(mapas.bytes),
                 resumidor.total() > 0 ? 100.0 * static_cast<double>(mapas.bytes) / static_cast<double>(resumidor.total()) : 0.0);
  }
  if (clave) std::fprintf(stderr, "firmado: %s.sig, serie %lld\n", tvh::utf8_de_ruta(o.salida).c_str(), static_cast<long long>(serie));
  if (colocados) {
    std::fprintf(stderr, "%s: %zu objetos (%zu nuevos, %.2f GB copiados", tvh::utf8_de_ruta(*o.por_contenido / "objetos").c_str(),
                 colocados->objetos, colocados->nuevos, static_cast<double>(colocados->bytes_copiados) / 1e9);
    if (o.servida) {
      std::fprintf(stderr, "; %zu ya en '%s'); ponlo en línea con: tvh-publica --activa %s --servida %s\n",
                   colocados->servidos, tvh::utf8_de_ruta(*o.servida).c_str(), tvh::utf8_de_ruta(o.salida).c_str(),
                   tvh::utf8_de_ruta(*o.servida).c_str());
    } else {
      std::fprintf(stderr, ")\n");
    }
  }
  return 0;
}

}  // namespace

int tvh::principal(std::vector<std::string> argumentos) {
  std::vector<std::string> args(argumentos.begin() + 1, argumentos.end());
  if (args.size() == 1 && (args[0] == "--ayuda" || args[0] == "--help" || args[0] == "-h")) {
    std::fputs(USO, stdout);
    return 0;
  }
  try {
    if (!args.empty() && (args[0] == "--activa" || args[0].rfind("--activa=", 0) == 0)) return tvh::en_linea::activa(args);
    if (!args.empty() && (args[0] == "--huerfanos" || args[0].rfind("--huerfanos=", 0) == 0)) {
      return tvh::en_linea::huerfanos(args);
    }
    if (!args.empty() && args[0] == "--genera-claves") {
      if (args.size() != 2 || args[1].empty()) throw ErrorUso("--genera-claves DIR va sola");
      tvh::firmas::genera_claves_en(tvh::ruta_de_utf8(args[1]));
      return 0;
    }
    return publica(lee_opciones(args));
  } catch (const ErrorUso& e) {
    std::fprintf(stderr, "tvh-publica: %s\n%s", e.what(), USO);
    return SALIDA_USO;
  } catch (const tvh::en_linea::ErrorUso& e) {
    std::fprintf(stderr, "tvh-publica: %s\n%s", e.what(), USO);
    return SALIDA_USO;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvh-publica: error: %s\n", tvh::texto_fallo(e).c_str());
    return 1;
  }
}
