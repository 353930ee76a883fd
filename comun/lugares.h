// Where the launcher's own files are: its executable, resources and settings folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tvh {

namespace fs = std::filesystem;

// True when running as the built executable (always, for a compiled launcher).
bool empaquetado();
// The folder of the running image joined with `rel` (forward slashes).
fs::path recurso(const std::string& rel);
// The launcher's own .exe: the program named on the command line, else the running
// image; none when neither is an existing file with the .exe extension.
std::optional<fs::path> exe_propio();
// The folder of the settings file and the log: beside the executable when it is
// writable, else APPDATA (or the home folder) joined with TORVENHOLD, created.
// Throws when even that folder cannot be created.
fs::path carpeta_config();
// A test copy of the launcher ("prueba" in its file name, any letter case): it
// neither updates itself nor makes shortcuts.
bool es_copia_de_prueba(const fs::path& exe);

}  // namespace tvh
