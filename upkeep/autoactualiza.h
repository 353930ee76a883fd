// The launcher replaces its own executable with the build the manifest names,
// so that at every instant, whatever ends the process (a kill, a power cut), a
// program stands at the launcher's name:
//   1. the new build is written whole at "<exe>.new" and committed to the device;
//   2. "<exe>.old" becomes a second name of the running build (a hard link; a
//      committed copy where the volume has none), the folder committed;
//   3. "<exe>.new" is renamed over "<exe>" in one step, the folder committed.
// Before step 3 the name holds the old build, after it the new one. Going back
// (the new build did not come up) is one step too: "<exe>.old" renamed over
// "<exe>". The next start deletes "<exe>.old" and "<exe>.new".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// `fallido`: the MD5 of a build that already failed to start here; while the
// manifest names that one it is not fetched again (logged).
std::optional<LanzadorNuevo> lanzador_nuevo(const Json& manifest, const fs::path& exe, const FuncionLog& log,
                                            bool exige_sha256 = false, std::string_view fallido = {});

// Fetches `nuevo` (addresses resolved against `base`), checks its MD5 and, when
// given, its SHA-256, writes it into "<exe>.new" and posts
// "reemplazarse" (exe, new file), or logs why and posts "autoupdate_fallo". Runs
// on a worker.
void baja_lanzador(ClienteHttp& http, const LanzadorNuevo& nuevo, const std::string& base, const fs::path& exe,
                   ColaEventos& ev, const FuncionLog& log);

// The swap's steps, named for a hook that tests use to stop the process there.
enum class PasoCambio {
  anterior_guardado,  // step 2 done: "<exe>.old" names the running build too
  nuevo_en_su_sitio,  // step 3 done: "<exe>" is the new build
};

// Steps 2 and 3 above for the build at `nueva`. On failure logs why and answers
// false; "<exe>" still holds the running build then (nothing is undone, since
// nothing had moved it). `tras_paso` is called after each step.
bool pon_lanzador_nuevo(const fs::path& exe, const fs::path& nueva, const FuncionLog& log,
                        const std::function<void(PasoCambio)>& tras_paso = {});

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

// Undoes pon_lanzador_nuevo after the new build did not come up (its process has
// ended: Windows renames nothing over a running program): "<exe>.old" is renamed
// over `exe` in one step. Answers the MD5 of the build that failed, when it could
// be read, for lanzador_nuevo's `fallido`. Logs what it could not do.
std::optional<std::string> vuelve_al_anterior(const fs::path& exe, const FuncionLog& log);

// Deletes what a previous self-update left beside `exe` ("<exe>.old", "<exe>.new"),
// whatever it is (a folder or a link there is removed too, logged), without
// waiting: the old launcher may still run from ".old", and the next start tries
// again.
void limpia_old(const fs::path& exe, const FuncionLog& log = {});

}  // namespace tvh
