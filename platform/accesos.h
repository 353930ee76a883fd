// Shortcuts to a program in the user's desktop and Start-menu programs folders.
// Backends: accesos_win32.cc (the shell's own link object), accesos_posix.cc.
#pragma once

#include <filesystem>
#include <string>

namespace tvh {

namespace fs = std::filesystem;

// Writes `nombre`.lnk into the desktop folder, then into the Start menu's programs
// folder (a folder the system does not have is skipped), replacing any of that
// name: target `exe`, working folder the one that holds it, its first icon,
// `descripcion`. Throws Error at the first one that cannot be written; the
// platforms without such shortcuts throw Error too. Any thread; it may take a
// moment (the shell's objects load on first use).
void crea_accesos_directos(const fs::path& exe, const std::string& nombre, const std::string& descripcion);

}  // namespace tvh
