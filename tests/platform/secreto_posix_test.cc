#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/secreto.h"
#include "tests/platform/secreto_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

bool solo_del_dueno(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
}

namespace {

// Whatever the umask lets through, the mode is the owner's alone.
TEST(Secreto, ModoExactoConCualquierUmask) {
  CarpetaTemporal tmp;
  const mode_t antes = ::umask(0);
  escribe_secreto(tmp / "a", "x");
  ::umask(antes);
  EXPECT_TRUE(solo_del_dueno(tmp / "a"));
  // Not through a link left where the file goes.
  fs::create_symlink(tmp / "destino", tmp / "enlace");
  EXPECT_ANY_THROW(escribe_secreto(tmp / "enlace", "x"));
  EXPECT_FALSE(fs::exists(tmp / "destino"));
}

}  // namespace
}  // namespace tvh::prueba
