// The settings file launcher_config.json and the launcher log.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tvh {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The settings map read from `ruta`: an empty object when the file is missing,
// unreadable, not JSON or not a JSON object. A leading UTF-8 byte-order mark (as
// Windows editors save) is skipped. Never fails.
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
