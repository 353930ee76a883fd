// The settings file launcher_config.json and the launcher log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tvh {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The settings map read from `ruta`: an empty object when the file is missing,
// unreadable, not JSON or not a JSON object. A leading UTF-8 byte-order mark (as
// Windows editors save) is skipped. Never fails. A file that is there and cannot
// be read as settings is logged through `log`.
Json lee_cfg(const fs::path& ruta, const std::function<void(const std::string&)>& log);
Json lee_cfg(const fs::path& ruta);

// The exact text guarda_cfg writes: one-space indent, CR LF, pure ASCII with \u
// escapes, members in the map's order.
std::string texto_cfg(const Json& cfg);

// Writes `cfg` to launcher_config.tmp beside `ruta`, then renames it over `ruta`.
// Saves from several threads are serialised. On failure logs
// "no se pudo guardar la config: <reason>" through `log`. Never fails.
void guarda_cfg(const fs::path& ruta, const Json& cfg, const std::function<void(const std::string&)>& log);

// Where a subsystem writes its log lines (the controller's log, any thread).
using FuncionLog = std::function<void(const std::string&)>;

// The launcher's settings file (launcher_config.json), typed: each key the
// program reads or writes is a member here, read as it was read before (a value of
// another type reads as unset); keys it does not know are kept as they were, in
// their place. Every change is saved at once; saves are made one at a time, each
// of everything changed so far, so the file never goes back to an older state.
// Threads: any; reads and changes take the object's own lock.
class Configuracion {
 public:
  // Reads `ruta` (lee_cfg: a missing or unreadable file reads as empty). `log`
  // receives a save's failure and a file that is there and cannot be read.
  explicit Configuracion(fs::path ruta, FuncionLog log = {});
  Configuracion(const Configuracion&) = delete;
  Configuracion& operator=(const Configuracion&) = delete;

  // `install_dir`: none when unset or empty.
  std::optional<fs::path> carpeta() const;
  void pon_carpeta(const fs::path& carpeta);
  // `server_host`, the game's portal; "" when unset (the manifest's or the
  // built-in one then).
  std::string servidor() const;
  void pon_servidor(const std::string& host);
  // `manifest_url`; "" when unset.
  std::string url_manifest() const;
  // `burralis_acepto`: the connector's terms were accepted at this window.
  bool burralis_aceptado() const;
  void pon_burralis_aceptado(bool si);
  // `serie_manifest`: the highest `serie` of a signed manifest taken on this
  // machine; 0 when unset or not a count from 0 up.
  std::int64_t serie_manifest() const;
  void pon_serie_manifest(std::int64_t serie);
  // `lanzador_fallido`: the MD5 of a new build that did not come up, not fetched
  // again while the manifest names it; "" when none.
  std::string lanzador_fallido() const;
  void pon_lanzador_fallido(const std::string& md5);
  // `acceso_exe`: the program the shortcuts were last made for; "" when none.
  std::string acceso_exe() const;
  void pon_acceso_exe(const std::string& exe);
  // `hilos_verificacion`: files a full check hashes at once, at most 64; 0 (also
  // when unset or not a number from 0 up) leaves it to the storage.
  int hilos_verificacion() const;
  // `limite_descarga_kib`: the download speed limit in KiB/s, whole (0, also when
  // unset or not a number from 0 up: none).
  std::int64_t limite_descarga_kib() const;
  void pon_limite_descarga_kib(std::int64_t kib);
  // `minutos_servidor_ocupado`, in seconds: how long an unattended run waits for
  // a busy server (30 minutes when unset or not a number from 0 up).
  double segundos_servidor_ocupado() const;

  // The whole map as it stands (tests, diagnostics).
  Json mapa() const;

 private:
  // A number from 0 up under `clave`; `defecto` otherwise.
  double numero(const char* clave, double defecto) const;
  // A non-empty text under `clave`; "" otherwise.
  std::string texto(const char* clave, bool vacio_vale) const;
  void pon(const char* clave, Json valor);

  const fs::path ruta_;
  const FuncionLog log_;
  mutable std::mutex m_;
  Json cfg_;
  // Held from the copy of the map to the end of its save.
  std::mutex m_guarda_;
};

// `t` as one line of the log: control characters and Unicode line ends written
// as \u00XX escapes (a tab stays), so that text from outside (a manifest's
// version, a server's answer) can never start a forged line of its own.
std::string una_linea(std::string_view t);

// Appends "<local time> <t>" and CR LF to the log at `ruta` in one write, `t` as
// una_linea; appends from several threads are serialised. Never fails nor waits:
// a log that cannot be written (a pipe or device at its name, a full disk) is gone
// without, and its first failure is one line on the standard error.
void escribe_log(const fs::path& ruta, const std::string& t);

}  // namespace tvh
