// tvh-publica's signing: the operator's key pair, the signature beside the
// manifest and the manifest's serie, which launchers built with the public key
// use to refuse an older manifest replayed to them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace tvh::firmas {

namespace fs = std::filesystem;

// The PEM of the private key at `ruta`, proven able to sign. Throws Error; the
// key's text never goes into a message.
std::string lee_clave_privada(const fs::path& ruta);

// The serie of the manifest about to be signed: one more than `mayor`, the
// highest of the earlier manifests, or the time in seconds when none has one.
std::int64_t serie_siguiente(std::optional<std::int64_t> mayor);

// The SHA-256 of a launcher build (read whole: it is launcher-sized).
std::string sha256_fichero(const fs::path& p);

// Writes "<manifest>.sig" beside `manifest`: one line of base64 of the signature
// of exactly `texto`, the bytes the manifest is written with.
void escribe_firma(const fs::path& manifest, std::string_view texto, const std::string& clave);

// Makes a new key pair in `carpeta` (made when missing): clave_privada.pem, which
// only its owner can read, and clave_publica.pem; never over existing files.
// Prints where they went and what to do with them.
void genera_claves_en(const fs::path& carpeta);

}  // namespace tvh::firmas
