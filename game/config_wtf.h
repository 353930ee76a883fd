// The game client's configuration file: forced settings over the player's own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "comun/configuracion.h"  // FuncionLog
#include "comun/eventos.h"        // Json

namespace tvh {

namespace fs = std::filesystem;

// Rewrites retail/WTF/Config.wtf so that the forced settings (the defaults, then
// `extra`'s members, then `portal`) hold, keeping every other line in its place.
// Written through Config.tmp and an atomic rename, CR LF line breaks, with the
// access of the file it replaces. Throws Error, also before touching the file when
// a forced key is not one word of UTF-8 or a forced value is not one line of UTF-8.
// Nothing is read or written through a link: a link or anything but a folder at
// WTF (a file there stays, and is refused), a link or anything but a file at
// Config.wtf (a folder there stays, and is refused), is removed, logged, and the
// launcher's own takes its place; what a link at Config.wtf pointed to is not read.
void escribe_config_wtf(const fs::path& retail, const std::string& portal, const Json& extra,
                        const FuncionLog& log = {});

// `t` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repara_utf8(std::string_view t);
// Lines split at LF, CR, CR LF and the other Unicode line separators; a final break
// adds no empty line.
std::vector<std::string> parte_lineas(std::string_view t);

}  // namespace tvh
