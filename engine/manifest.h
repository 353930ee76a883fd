// The manifest document and its file entries: reading keys, making entry paths
// safe, and building download addresses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "comun/eventos.h"  // Json

namespace tvh {

namespace fs = std::filesystem;

// The largest manifest body the launcher accepts: a client of a million files
// fits in a few tens of megabytes.
inline constexpr std::size_t kManifestMaximo = std::size_t{256} << 20;

// Fetches and parses the manifest at `url`: body capped at kManifestMaximo, nesting
// bounded, a leading byte order mark skipped. Throws Error "manifest no valido: …"
// for a body that is too large, too deep, not JSON or not an object; network
// errors pass as they come.
Json baja_manifest(ClienteHttp& http, const std::string& url);
// Its two steps, for callers that judge the bytes before reading them: the body
// exactly as the server sent it, and the document in a body.
std::string baja_cuerpo_manifest(ClienteHttp& http, const std::string& url);
Json manifest_de_cuerpo(std::string_view cuerpo);

// The path of manifest entry `rel` inside `raiz`. Throws Error
// "ruta no valida en el manifest: '<rel>'" (control characters shown as \u00XX)
// for anything that could leave `raiz`, that Windows cannot hold as a name, that
// lies in the launcher's own `.tvh` folder, that would collide with the side
// files of a download (`.part`, `.part.json`, `.tmp`), or whose name would pass
// 255 bytes once the longest side file's suffix is added. The same rule on every
// platform, so that a manifest is judged alike wherever it is read.
fs::path ruta_segura(const fs::path& raiz, std::string_view rel);
// The same judgement, giving `rel` below the install folder in `destino`: its
// components joined by `/`, without empty or "." ones (what AtributosBajo takes).
// `destino` is reused, so a pass over every entry allocates nothing per path.
void ruta_relativa_segura(std::string_view rel, std::string& destino);

// What two manifest paths naming the same file have in common on any file system
// the game lives on: `/` as the only separator, no empty or "." components, every
// letter in the upper case the file system compares it by when case does not
// count (Windows' rule, applied on every platform so that a manifest is judged
// alike wherever it is read: "montaña" and "MONTAÑA" are one file).
std::string clave_de_ruta(std::string_view rel);

// The paths of the `files` entries met so far, by clave_de_ruta, and the folders
// they lie in. Owned by one thread. Flat tables of views, without one allocation
// per path: a check of a whole client notes every entry, and its cost is measured
// against one stat each.
class RutasVistas {
 public:
  // `previstas`: how many paths will be noted, so that the table need not grow.
  explicit RutasVistas(std::size_t previstas = 0);
  // Keeps a view of `rel`, whose text must outlive this object. Throws Error
  // "ruta repetida en el manifest: '<rel>' (ya está como '<anterior>')" when an
  // earlier entry names the same file, and "ruta en conflicto en el manifest: …"
  // when `rel` is a folder of an earlier entry or an earlier entry is one of its
  // folders (`Data` beside `Data/x`): one of them could never be installed.
  void anota(std::string_view rel);
  // The same without any judgement: false, and nothing kept, when an earlier
  // entry names the same file.
  bool anota_si_nueva(std::string_view rel);
  // The earlier entry's path that names the same file as `rel`, or none.
  std::optional<std::string_view> busca(std::string_view rel) const;
  // Whether `rel` names a folder that holds a noted entry.
  bool es_carpeta_de_alguna(std::string_view rel) const;

 private:
  // Small, so that the table stays in the processor's caches: the high half of
  // the key's fingerprint and the place of the path in rutas_ plus one (0: free).
  struct Casilla {
    std::uint32_t huella = 0;
    std::uint32_t ruta = 0;
  };
  // A folder: named by the first `largo` bytes of a noted path.
  struct Carpeta {
    std::uint32_t huella = 0;
    std::uint32_t ruta = 0;
    std::uint32_t largo = 0;
  };
  bool anade(std::string_view rel, bool exige);
  // The slot holding a path with the key of `rel`, or the free slot where it goes.
  std::size_t casilla_de(std::string_view rel, std::uint64_t huella) const;
  std::size_t carpeta_de(std::string_view carpeta, std::uint64_t huella) const;
  void crece();
  void crece_carpetas();

  std::vector<Casilla> casillas_;
  std::vector<Carpeta> carpetas_;
  std::size_t carpetas_usadas_ = 0;
  std::vector<std::string_view> rutas_;
};

// An integer key of a manifest object: an integer or a string of decimal digits.
// Throws Error naming the key when it is missing or malformed.
std::int64_t entero_de(const Json& objeto, const char* clave);
// `total` plus the `size` of entry `e`. Throws Error when the sum leaves 64 bits:
// sizes come from the manifest, and a wrapped total would show, compare and
// schedule nonsense.
std::int64_t suma_tamano(std::int64_t total, const Json& e);
// A required text key of an entry. Throws Error naming the key when missing.
const std::string& texto_de(const Json& objeto, const char* clave);
// Text of an optional key: "" when absent or null; non-strings in their JSON form.
std::string texto_opcional(const Json& objeto, const char* clave);

// The chunk size the manifest sets (key `chunk`), or the default.
std::int64_t trozo_de(const Json& manifest);

// Percent-encodes the UTF-8 bytes of a manifest path for an address: letters,
// digits, `_.-~/` stay, every other byte becomes %XX (upper case).
std::string codifica_ruta(std::string_view ruta);

// Resolves `referencia` against the absolute address `base` (RFC 3986, section 5.2).
std::string resuelve_url(std::string_view base, std::string_view referencia);

}  // namespace tvh
