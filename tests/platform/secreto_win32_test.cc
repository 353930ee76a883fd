#include <windows.h>
#include <aclapi.h>

#include "platform/texto_win32.h"
#include "tests/platform/secreto_prueba.h"

namespace tvh::prueba {

// A protected access list with one entry: full control for the current user.
bool solo_del_dueno(const std::filesystem::path& p) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool bien = acl != nullptr && GetSecurityDescriptorControl(sd, &control, &revision) &&
              (control & SE_DACL_PROTECTED) != 0 && acl->AceCount == 1;
  if (bien) {
    void* ace = nullptr;
    HANDLE token = nullptr;
    bien = GetAce(acl, 0, &ace) && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    if (bien) {
      unsigned char usuario[256];
      DWORD n = 0;
      auto* permitido = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      bien = permitido->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
             GetTokenInformation(token, TokenUser, usuario, sizeof usuario, &n) &&
             EqualSid(reinterpret_cast<TOKEN_USER*>(usuario)->User.Sid, &permitido->SidStart);
      CloseHandle(token);
    }
  }
  LocalFree(sd);
  return bien;
}

}  // namespace tvh::prueba
