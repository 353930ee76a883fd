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
  std::string version;  // "" when the manifest gives none
  bool con_version = false;
  std::string url;      // relative to the manifest's address; "" for the executable's own name
};

// The build to install when it differs from the running one at `exe`; none when
// the manifest names none, when `exe` is a test copy (logged) or cannot be read.
std::optional<LanzadorNuevo> lanzador_nuevo(const Json& manifest, const fs::path& exe, const FuncionLog& log);

// Fetches `nuevo` (addresses resolved against `base`) into "<exe>.new" and posts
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
