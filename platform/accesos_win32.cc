// The shell's link object written in process: no script host, no program started
// by name (which Windows would look for beside the launcher first, and which
// antivirus heuristics flag in an unsigned program).
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>

#include "platform/accesos.h"
#include "platform/error.h"
#include "platform/texto_win32.h"

namespace tvh {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so Release needs no check here.
struct SueltaCom {
  void operator()(IUnknown* p) const { p->Release(); }
};
template <class T>
using Com = std::unique_ptr<T, SueltaCom>;

// FAILED tests the sign bit alone, so success codes other than S_OK, such as S_FALSE, pass without
// a throw.
void comprueba(HRESULT hr, const std::string& que) {
  if (FAILED(hr)) throw Error(que + " (" + detalle_sistema(static_cast<std::uint32_t>(hr)) + ")");
}

void escribe_acceso(const fs::path& lnk, const fs::path& exe, const std::wstring& descripcion) {
  const std::string que = "no se pudo crear el acceso directo '" + utf8_de_ancho(lnk.native()) + "'";
  IShellLinkW* l = nullptr;
  comprueba(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&l)),
            que);
  Com<IShellLinkW> enlace(l);
  comprueba(enlace->SetPath(exe.c_str()), que);
  comprueba(enlace->SetWorkingDirectory(exe.parent_path().c_str()), que);
  comprueba(enlace->SetIconLocation(exe.c_str(), 0), que);
  comprueba(enlace->SetDescription(descripcion.c_str()), que);
  IPersistFile* f = nullptr;
  comprueba(enlace->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&f)), que);
  // QueryInterface added a reference of its own, so `enlace` and `fichero` each release once, also
  // when Save fails and throws.
  Com<IPersistFile> fichero(f);
  comprueba(fichero->Save(lnk.c_str(), TRUE), que);
}

}  // namespace

void crea_accesos_directos(const fs::path& exe, const std::string& nombre, const std::string& descripcion) {
  // COM for this call alone, on whatever thread makes it.
  const HRESULT inicio = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // RPC_E_CHANGED_MODE means the thread already runs COM in the other apartment mode: COM is
  // usable, so the work goes on.
  if (FAILED(inicio) && inicio != RPC_E_CHANGED_MODE)
    comprueba(inicio, "no se pudieron crear los accesos directos");
  // Each successful CoInitializeEx, S_FALSE included, needs one CoUninitialize; a refused one must
  // have none, or it would undo the initialisation made earlier on this thread. The destructor
  // also covers a throw from the loop.
  struct Fin {
    bool suelta;
    ~Fin() {
      if (suelta) CoUninitialize();
    }
  } fin{SUCCEEDED(inicio)};

  const std::wstring desc = ancho_de_utf8(descripcion);
  const std::wstring fichero = ancho_de_utf8(nombre) + L".lnk";
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Programs}) {
    PWSTR carpeta = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &carpeta);
    const fs::path destino = SUCCEEDED(hr) && carpeta != nullptr ? fs::path(carpeta) : fs::path();
    // Runs on failure too, since the shell wants the buffer freed either way and null is accepted;
    // `destino` already holds its own copy.
    CoTaskMemFree(carpeta);
    if (destino.empty()) continue;
    escribe_acceso(destino / fichero, exe, desc);
  }
}

}  // namespace tvh
