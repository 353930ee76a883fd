// The launcher replaces its own executable with the build the manifest names:
// fetched beside it as ".new", swapped in with the running one kept as ".old",
// which the next start deletes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "comun/configuracion.h"
#include "comun/eventos.h"
#include "platform/http.h"

namespace tvh {

namespace fs = std::filesystem;

// The build the manifest's "launcher" names.
struct LanzadorNuevo {
  std::string md5;
  std::string sha256;   // "" when the manifest gives none
  std::string version;  // "" when the manifest gives none
  bool con_version = false;
  std::string url;      // relative to the manifest's address; "" for the executable's own name
};

// The build to install when it differs from the running one at `exe`; none when
// the manifest names none, when `exe` is a test copy (logged) or cannot be read.
// `exige_sha256`: a build that checks signed manifests takes a new build only by
// its SHA-256 (MD5 alone can be forged); without one it stays as it is (logged).
std::optional<LanzadorNuevo> lanzador_nuevo(const Json& manifest, const fs::path& exe, const FuncionLog& log,
                                            bool exige_sha256 = false);

// Fetches `nuevo` (addresses resolved against `base`), checks its MD5 and, when
// given, its SHA-256, writes it into "<exe>.new" and posts
// "reemplazarse" (exe, new file), or logs why and posts "autoupdate_fallo". Runs
// on a worker.
void baja_lanzador(ClienteHttp& http, const LanzadorNuevo& nuevo, const std::string& base, const fs::path& exe,
                   ColaEventos& ev, const FuncionLog& log);

// Moves the running build at `exe` aside to ".old" and `nueva` into its place.
// On failure logs why, puts the running build back, and answers false.
bool pon_lanzador_nuevo(const fs::path& exe, const fs::path& nueva, const FuncionLog& log);

// Deletes the ".old" build a previous self-update left beside `exe`.
void limpia_old(const fs::path& exe);

}  // namespace tvh
