// The manifest document and its file entries: reading keys, making entry paths
// safe, and building download addresses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "ui/eventos.h"  // Json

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

// The path of manifest entry `rel` inside `raiz`. Throws Error
// "ruta no valida en el manifest: '<rel>'" for anything that could leave `raiz`,
// name `raiz` itself, or name another file than it says (a byte 0).
fs::path ruta_segura(const fs::path& raiz, std::string_view rel);

// An integer key of a manifest object: an integer or a string of decimal digits.
// Throws Error naming the key when it is missing or malformed.
std::int64_t entero_de(const Json& objeto, const char* clave);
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
