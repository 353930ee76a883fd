// Fetching the manifest at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/eventos.h"
#include "platform/http.h"
#include "platform/json.h"

namespace tvh {

// Where to look, in order: the command line's address, else the settings' own,
// else the built-in list.
std::vector<std::string> urls_manifest(const std::optional<std::string>& de_la_orden, const std::string& de_ajustes);

// What a manifest must show to be taken. A build without keys takes manifests
// unsigned, as they come, and their `serie` means nothing to it.
struct ConfianzaManifest {
  // Public keys (PEM); with any, a manifest must be signed by one of them.
  std::vector<std::string> claves;
  // The highest `serie` of a signed manifest taken before: an older one is a
  // replay, of a cache or of someone who kept it.
  std::int64_t serie_vista = 0;
};

// The "PUBLIC KEY" PEM blocks of `texto`, in order (a build's list of keys); a
// text with none but not blank is one key that verifies nothing.
std::vector<std::string> claves_pem(std::string_view texto);

// The address of the signature published beside the manifest at `url`: its path
// followed by ".sig", the query kept after it.
std::string url_firma(std::string_view url);

// Throws Error "firma del manifest no válida: …" unless `firma` (the text of
// manifest.json.sig: one line of base64 of a DER ECDSA P-256 signature over
// SHA-256) signs exactly the bytes `cuerpo` with one of `claves`. `cuerpo` is the
// document as the server's body decodes to, before any reading of it.
void comprueba_firma_manifest(std::string_view cuerpo, std::string_view firma, const std::vector<std::string>& claves);

// The manifest's `serie`: 0 when absent. Throws Error when it is not a whole
// number from 0 up.
std::int64_t serie_de(const Json& manifest);

// The last manifest accepted, kept beside the settings so that an unchanged one
// costs its server a 304 and no body: the document as its body decoded, its
// signature, and its address with the validators its server gave. Each file is
// written whole and renamed in, the record last, naming the document's digest:
// a copy that does not match its record is never used.
class CopiaManifest {
 public:
  explicit CopiaManifest(std::filesystem::path carpeta);
  struct Validadores {
    std::string etag;           // ETag as sent, "" when none
    std::string modificado;     // Last-Modified as sent, "" when none
  };
  // The validators to send for `url`: only when the copy is of that address and
  // holds them.
  std::optional<Validadores> validadores(const std::string& url) const;
  // The kept document, when it is whole (its digest matches the record), and its
  // signature ("" when none was kept).
  std::optional<std::pair<std::string, std::string>> documento() const;
  // Keeps a manifest just accepted. Throws Error when it cannot be written.
  void guarda(const std::string& url, std::string_view cuerpo, std::string_view firma, const Validadores& v) const;

 private:
  std::filesystem::path cuerpo_, firma_, registro_;
};

// The manifest's bytes from `url`, asked for compressed (gzip, decoded here) and,
// with `copia`, conditionally: a 304 gives the copy's document and signature.
// `validadores` receives the server's for what it sent. Body and decoded document
// are capped at kManifestMaximo.
struct CuerpoManifest {
  std::string cuerpo;
  std::optional<std::string> firma_guardada;  // from the copy, on a 304
  CopiaManifest::Validadores validadores;
  bool de_la_copia = false;
  std::int64_t bytes_recibidos = 0;  // body bytes as they came over the network
};
CuerpoManifest baja_manifest_condicional(ClienteHttp& http, const std::string& url, const CopiaManifest* copia);

// Tries each address in turn and posts "manifest" (the Manifest read, its address) for
// the first that gives a file list and, with keys, is signed and no older than
// what was seen; else "manifest_error" (why; whether some address answered as a
// busy server; the last Retry-After one sent, as sent). Runs on a worker.
// With `copia`, the manifest is asked for conditionally, and one newly accepted is
// kept there.
void busca_manifest(ClienteHttp& http, const std::vector<std::string>& urls, ColaEventos& ev,
                    const ConfianzaManifest& confianza = {}, const CopiaManifest* copia = nullptr);

}  // namespace tvh
