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

// ERROR_DEVICE_HARDWARE_ERROR of Microsoft's system error codes ("a fatal device
// hardware error"), which mingw-w64's headers do not name.
inline constexpr std::uint32_t kErrorHardwareDispositivo = 483;

// Spanish words for a Win32 code (or an HRESULT wrapping one) that a player can
// understand or act on; nullptr for the rest.
const char* causa_sistema(std::uint32_t codigo);

// The system's own text for a Win32, Winsock or WinHTTP code, one line (in the
// system's language), and the code: "El sistema no puede encontrar el archivo
// especificado, código 2". For backends that name the cause themselves. A text
// with an insert ("%1 no es una aplicación Win32 válida") gets `insercion` there,
// in quotes (the program or file the call was about); without one the insert
// goes.
std::string detalle_sistema(std::uint32_t codigo, std::string_view insercion = {});

// Spanish first, the system's text in parentheses: "no existe (El sistema no puede
// encontrar el archivo especificado, código 2)"; a code without words "error del
// sistema 1234 (texto)". `insercion` as for detalle_sistema.
std::string texto_sistema(std::uint32_t codigo, std::string_view insercion = {});

// The text an insert leaves (FORMAT_MESSAGE_IGNORE_INSERTS keeps "%1") made
// readable: the first insert is `insercion` in quotes, the others go, "%n" is a
// blank and "%%" a percent sign. Pure; tested on its own.
std::string rellena_inserciones(const std::string& texto, std::string_view insercion);

}  // namespace tvh
