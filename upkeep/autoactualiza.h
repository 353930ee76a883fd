// The launcher replaces its own executable with the build the manifest names:
// fetched beside it as ".new", swapped in with the running one kept as ".old",
// which the next start deletes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "comun/configuracion.h"
#include "comun/eventos.h"
#include "platform/consola.h"
#include "platform/http.h"
#include "platform/reloj.h"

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

// The largest new build fetched (it is held in memory to be checked).
inline constexpr std::size_t kLanzadorMaximo = std::size_t{256} << 20;

// Fetches `nuevo` (addresses resolved against `base`), checks its MD5 and, when
// given, its SHA-256, writes it into "<exe>.new" and posts
// "reemplazarse" (exe, new file), or logs why and posts "autoupdate_fallo". Runs
// on a worker.
void baja_lanzador(ClienteHttp& http, const LanzadorNuevo& nuevo, const std::string& base, const fs::path& exe,
                   ColaEventos& ev, const FuncionLog& log);

// Moves the running build at `exe` aside to ".old" and `nueva` into its place.
// On failure logs why, puts the running build back, and answers false.
bool pon_lanzador_nuevo(const fs::path& exe, const fs::path& nueva, const FuncionLog& log);

// Seconds the new build has to take the single-instance lock after the swap.
inline constexpr double kPlazoArranque = 15;

// Waits, after the swap, for the build started as `nuevo` to take the single-
// instance lock (`candado_tomado` answers whether anyone listens on its port), the
// sign that it came up. None when it did; otherwise why not: it ended first (with
// its status), or it ran out the time and was ended.
std::optional<std::string> espera_arranque(Proceso& nuevo, const std::function<bool()>& candado_tomado,
                                           Reloj& reloj, double plazo = kPlazoArranque);
// The status of `nuevo` once it has ended (an unattended run ends with it).
int espera_fin(Proceso& nuevo, Reloj& reloj);

// Undoes pon_lanzador_nuevo after the new build did not come up: the build kept as
// ".old" goes back under `exe`, and the one that failed is deleted (moved aside to
// ".new" first, as a running image can be renamed but not deleted). Logs what it
// could not do.
void vuelve_al_anterior(const fs::path& exe, const FuncionLog& log);

// Deletes the ".old" build a previous self-update left beside `exe`.
void limpia_old(const fs::path& exe);

}  // namespace tvh
