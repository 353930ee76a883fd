// Fetching the manifest at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/eventos.h"
#include "platform/http.h"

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

// Tries each address in turn and posts "manifest" (the Manifest read, its address) for
// the first that gives a file list and, with keys, is signed and no older than
// what was seen; else "manifest_error" (why). Runs on a worker.
void busca_manifest(ClienteHttp& http, const std::vector<std::string>& urls, ColaEventos& ev,
                    const ConfianzaManifest& confianza = {});

}  // namespace tvh
