// Files that hold a secret, such as the operator's private signing key.
// Backends: secreto_posix.cc, secreto_win32.cc.
#pragma once

#include <filesystem>
#include <string_view>

namespace tvh {

namespace fs = std::filesystem;

// Writes `datos` into a new file `p` that only the current user may read or
// write: mode 0600 on POSIX, whatever the umask; on Windows an access list that
// names that user alone and inherits nothing from the folder. An existing `p` is
// never replaced (a key lost that way cannot be made again). Throws Error.
void escribe_secreto(const fs::path& p, std::string_view datos);

}  // namespace tvh
