// Where the backends find the Spanish words for a system code, so that one cause
// reads the same whatever reported it (errno, a Win32 code, std::filesystem).
// Included only by platform/ files and their tests.
#pragma once

#include <string>
#include <system_error>

namespace tvh {

// Words for the causes a player can understand or act on; nullptr for the rest.
const char* causa(std::errc c);

// An errno value (the C library reports these on Windows too) with the C
// library's own text: "no existe (No such file or directory)"; a code without
// words "error del sistema 1234 (Unknown error 1234)".
std::string texto_errno(int e);

}  // namespace tvh
