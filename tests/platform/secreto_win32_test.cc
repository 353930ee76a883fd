#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include "platform/secreto.h"
#include "tests/platform/secreto_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

// No entry of the file's access list lets anyone in but the current user and the
// system itself. (Windows keeps the protected list of one entry that
// escribe_secreto sets; Wine keeps Unix modes and shows an owner-only file as the
// owner and SYSTEM.)
bool solo_del_dueno(const std::filesystem::path& p) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  HANDLE token = nullptr;
  unsigned char usuario[256];
  DWORD n = 0;
  bool bien = acl != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
              GetTokenInformation(token, TokenUser, usuario, sizeof usuario, &n);
  if (token) CloseHandle(token);
  unsigned char sistema[SECURITY_MAX_SID_SIZE];
  DWORD tam = sizeof sistema;
  bien = bien && CreateWellKnownSid(WinLocalSystemSid, nullptr, sistema, &tam);
  for (DWORD i = 0; bien && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) {
      bien = false;
    } else if (static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      bien = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(usuario)->User.Sid) || EqualSid(sid, sistema);
    }
  }
  LocalFree(sd);
  return bien;
}

namespace {

// The check tells: a file made the ordinary way lets others read it.
TEST(Secreto, UnFicheroCorrienteNoEsSoloDelDueno) {
  CarpetaTemporal tmp;
  escribe(tmp / "corriente.txt", "x");
  EXPECT_FALSE(solo_del_dueno(tmp / "corriente.txt"));
}

}  // namespace
}  // namespace tvh::prueba
