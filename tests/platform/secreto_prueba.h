// Whether only the owner of `p` can read or write it, as the system records it.
// Per platform: secreto_posix_test.cc, secreto_win32_test.cc.
#pragma once

#include <filesystem>

namespace tvh::prueba {

bool solo_del_dueno(const std::filesystem::path& p);

}  // namespace tvh::prueba
