/*
 * Builds an access list for the user running the process, creates the file with that list already
 * attached, then writes and flushes the bytes. Attaching it at creation leaves no moment when the
 * folder's own rules apply. A failure after creation removes the partial file before throwing.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/secreto.h"
#include "platform/texto_win32.h"

namespace tvh {

void escribe_secreto(const fs::path& p, std::string_view datos) {
  auto falla = [&](DWORD e) { return Error("no se pudo escribir '" + utf8_de_ruta(p) + "': " + texto_sistema(e)); };
  // The current user's SID, from the process token.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw falla(GetLastError());
  DWORD n = 0;
  // Expected to fail: without a buffer it only reports the size needed in n.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> usuario(n);
  const bool leido = n > 0 && GetTokenInformation(token, TokenUser, usuario.data(), n, &n);
  // Saved before CloseHandle, which may overwrite the last error.
  const DWORD e_token = GetLastError();
  CloseHandle(token);
  if (!leido) throw falla(e_token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(usuario.data())->User.Sid;

  // One entry, full control for that user; protected, so the folder's
  // inheritable entries (Administrators, SYSTEM, other users) do not apply.
  const DWORD tam_acl = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  std::vector<unsigned char> acl(tam_acl);
  SECURITY_DESCRIPTOR sd;
  // sd keeps a pointer to acl, not a copy, so acl must live until CreateFileW returns.
  if (!InitializeAcl(reinterpret_cast<PACL>(acl.data()), tam_acl, ACL_REVISION) ||
      !AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    throw falla(GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Thrown before the cleanup below, so a file that already existed is not deleted.
  if (h == INVALID_HANDLE_VALUE) throw falla(GetLastError());
  DWORD e = 0;
  for (std::size_t hecho = 0; e == 0 && hecho < datos.size();) {
    DWORD escritos = 0;
    // The cap keeps the size within a DWORD: 2,500,000 bytes go as 1,048,576 twice, then 402,848.
    const DWORD pieza = static_cast<DWORD>(std::min<std::size_t>(datos.size() - hecho, 1u << 20));
    if (!WriteFile(h, datos.data() + hecho, pieza, &escritos, nullptr)) e = GetLastError();
    hecho += escritos;
  }
  if (e == 0 && !FlushFileBuffers(h)) e = GetLastError();
  // Closed before deleting: opened with share mode 0, the handle would make DeleteFileW fail.
  CloseHandle(h);
  if (e != 0) {
    DeleteFileW(p.wstring().c_str());
    throw falla(e);
  }
}

}  // namespace tvh
