// UTF-8 <-> UTF-16 for the Windows backends: text is UTF-8 inside the program and
// UTF-16 at every Windows call. Also the one place where a system error code
// becomes text. Included only by *_win32.cc files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvh {

// Invalid sequences become U+FFFD rather than failing: these texts are paths and
// messages, and a mangled character is better than a lost line.
std::wstring ancho_de_utf8(std::string_view s);
std::string utf8_de_ancho(std::wstring_view s);

// The system's own text for a Win32 or WinHTTP error code, one line, followed by
// the code in parentheses: "El sistema no puede encontrar el archivo (2)".
std::string texto_sistema(std::uint32_t codigo);

}  // namespace tvh
