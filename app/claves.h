// The public keys this build trusts to sign the manifest, as the build set them
// (comun/ajustes.h, or the file CMake was given). Defined in a source CMake
// writes for each program, so that a test program can carry test keys without a
// second build of everything else.
#pragma once

#include <string_view>

namespace tvh {

// PEM "PUBLIC KEY" blocks, one after another; "" for none.
std::string_view claves_manifest();

}  // namespace tvh
