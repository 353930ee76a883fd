// The manifest, read once into types when it arrives: its file entries, what to
// delete, and the blocks other parts read; and the addresses files come from.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rutas.h"
#include "platform/http.h"
#include "platform/json.h"

namespace tvh {

namespace fs = std::filesystem;

// The largest manifest body the launcher accepts: a client of a million files
// fits in a few tens of megabytes.
inline constexpr std::size_t kManifestMaximo = std::size_t{256} << 20;

// An MD5 digest as a manifest writes it. 32 lower-case hexadecimal digits are held
// as their 16 bytes; any other text is "no digest", which equals nothing (not even
// itself), as a compare of texts with computed digests would answer.
class Resumen {
 public:
  Resumen() = default;
  static Resumen de_hex(std::string_view hex);
  bool valido() const { return valido_; }
  // Whether this is the digest that `hex` (as md5_hex writes it) names.
  bool es(std::string_view hex) const { return valido_ && *this == de_hex(hex); }
  // 32 lower-case hexadecimal digits; "" when not valid.
  std::string hex() const;
  // The 16 bytes; all zero when not valid.
  const std::array<std::uint8_t, 16>& bytes() const { return b_; }
  friend bool operator==(const Resumen& a, const Resumen& b) { return a.valido_ && b.valido_ && a.b_ == b.b_; }

 private:
  std::array<std::uint8_t, 16> b_{};
  bool valido_ = false;
};

// Why an entry's keys cannot be used, each as the operation that needs that key
// reports it; nearly no entry has any, so they are kept apart.
struct FallosEntrada {
  std::string ruta;      // no text 'path', or a name the rules refuse
  std::string tam;       // 'size' missing or not a size
  std::string md5;       // no text 'md5'
  std::string trozos;    // a chunk list that does not cover the file exactly
  std::string repetida;  // the same file as an earlier entry, or a file that is a folder of one

  // The fault a download of the entry meets first, in the order it needs the keys;
  // empty when there is none.
  const std::string& primero() const {
    for (const std::string* f : {&ruta, &tam, &trozos, &md5, &repetida}) {
      if (!f->empty()) return *f;
    }
    return repetida;
  }
};

// One file of the client as the manifest gives it. Its views point into the
// Manifest that holds it, which everything that uses an entry keeps alive.
struct Entrada {
  std::string_view ruta;            // "path" exactly as written: the hash cache's key
  std::int64_t tam = 0;
  Resumen md5;
  std::span<const Resumen> trozos;  // one digest per chunk; empty: the file travels whole
  std::string_view url;             // an absolute http(s) address of its own, else ""
  std::string_view mapa;            // its block map's address, relative to the manifest's, else ""
  // With `trozos`: the absolute http(s) address of the folder where each chunk is
  // an object of its own, at <url_trozos><first two digits>/<its md5>; else "".
  std::string_view url_trozos;
  bool mutable_ = false;
  std::uint32_t fallos = 0;         // 1 + its place in Manifest's faults; 0: none
};

// A manifest document read into types, once, when it arrives; never changed
// afterwards and shared (shared_ptr<const Manifest>) by the controller and every
// job, which carry entries by their index. Unknown keys are ignored. A malformed
// entry keeps why (FallosEntrada), so it fails only the check or download that
// meets it, with the same text as ever.
class Manifest {
 public:
  // Reads the text of a manifest: without building the whole document (a client's
  // manifest is tens of megabytes), nesting bounded, a leading byte order mark
  // skipped. Throws Error "manifest no valido: …" for text that is not JSON, nests
  // too deep, or is not an object.
  static std::shared_ptr<const Manifest> lee(std::string_view texto);
  // The same from a document already parsed (tests, tools).
  static std::shared_ptr<const Manifest> de_json(const Json& documento);

  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // Whether the document has a `files` list; a source without one is passed over.
  bool con_lista() const { return con_lista_; }
  const std::vector<Entrada>& entradas() const { return entradas_; }
  const Entrada& entrada(std::uint32_t i) const { return entradas_.at(i); }
  // The entry's faults, or none.
  const FallosEntrada* fallos(const Entrada& e) const {
    return e.fallos == 0 ? nullptr : &fallos_[e.fallos - 1];
  }
  // The texts of `borrar` (other elements are passed over).
  const std::vector<std::string>& borrar() const { return borrar_; }
  // Every entry with a well-formed path, to find one by any spelling.
  const RutasVistas& rutas() const { return *rutas_; }

  // The chunk size (`chunk`, or the default for absent, null or 0). Throws Error
  // naming the key when it is malformed or negative.
  std::int64_t trozo() const;
  // `total`, or the sum of the sizes when absent or 0. Throws Error naming the key
  // when it is malformed, or an entry's size fault.
  std::int64_t total() const;
  // Every top-level key but `files` and `borrar`, as read: the blocks other parts
  // read (launcher, config_wtf, server_host…), small beside the file list.
  const Json& documento() const { return documento_; }
  // Text of a top-level key: "" when absent or null; other values in JSON form.
  std::string texto(const char* clave) const;

 private:
  Manifest() = default;
  class Lector;
  // Called once the text is read: the entries' views and the path lookups.
  void termina();

  bool con_lista_ = false;
  std::vector<Entrada> entradas_;
  std::vector<FallosEntrada> fallos_;
  std::vector<std::string> borrar_;
  Json documento_ = Json::object();
  // Every path and address in one block, every chunk digest in another: an entry
  // costs its own few bytes and no allocation of its own.
  std::string textos_;
  std::vector<Resumen> resumenes_;
  std::unique_ptr<RutasVistas> rutas_;
};

// The sizes of entries `indices` of `m`, summed with overflow checks; an entry
// whose size is malformed throws its fault.
std::int64_t suma_tamanos(const Manifest& m, std::span<const std::uint32_t> indices);

// The manifest's body at `url`, exactly as the server sent it, capped at
// kManifestMaximo (a larger one throws Error "manifest no valido: …"); network
// errors pass as they come. Manifest::lee reads it.
std::string baja_cuerpo_manifest(ClienteHttp& http, const std::string& url);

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
