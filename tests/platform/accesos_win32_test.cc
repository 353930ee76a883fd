// Shortcuts made with the shell's own link object, read back the same way, and the
// DLL loads that look in System32 alone.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/accesos.h"
#include "platform/dll_win32.h"
#include "platform/error.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

// The shell allocates the string and the caller owns it, so CoTaskMemFree runs whether or not the
// lookup worked; it accepts a null pointer. A failed lookup gives back an empty path.
fs::path carpeta_conocida(const KNOWNFOLDERID& id) {
  PWSTR w = nullptr;
  fs::path p;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &w)) && w != nullptr) p = w;
  CoTaskMemFree(w);
  return p;
}

// indice starts at -1, so a failed GetIconLocation can't pass for the icon index 0 that the test
// expects.
struct Leido {
  std::wstring destino, carpeta, icono, descripcion;
  int indice = -1;
};

// Needs COM initialised on the calling thread. A field whose call fails keeps its default, and the
// caller's comparisons then report it.
Leido lee_acceso(const fs::path& lnk) {
  Leido r;
  IShellLinkW* l = nullptr;
  EXPECT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&l))));
  if (!l) return r;
  IPersistFile* f = nullptr;
  if (SUCCEEDED(l->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&f)))) {
    if (SUCCEEDED(f->Load(lnk.c_str(), STGM_READ))) {
      wchar_t buf[MAX_PATH * 2] = {};
      // SLGP_RAWPATH gives the path as stored, with environment variables unexpanded. All four
      // calls share buf, so each text is copied out before the next call overwrites it.
      if (SUCCEEDED(l->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH))) r.destino = buf;
      if (SUCCEEDED(l->GetWorkingDirectory(buf, MAX_PATH))) r.carpeta = buf;
      if (SUCCEEDED(l->GetIconLocation(buf, MAX_PATH, &r.indice))) r.icono = buf;
      if (SUCCEEDED(l->GetDescription(buf, MAX_PATH))) r.descripcion = buf;
    }
    // QueryInterface added a reference of its own, so both pointers must be released before the
    // link object can go.
    f->Release();
  }
  l->Release();
  return r;
}

TEST(AccesosWin32, EscritorioYMenuInicioConElEnlaceDelSistema) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  prueba::CarpetaTemporal t;
  const fs::path exe = t / "Mis juegos" / "TORVENHOLD-Launcher.exe";
  prueba::escribe(exe, "MZ");
  // The shortcuts land in the user's real desktop and Start menu; the process id keeps runs at the
  // same time apart.
  const std::string nombre = "TVH prueba " + std::to_string(GetCurrentProcessId());
  crea_accesos_directos(exe, nombre, "TORVENHOLD Launcher");
  // Again: the shortcut of the same name is replaced.
  crea_accesos_directos(exe, nombre, "TORVENHOLD Launcher");
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Programs}) {
    const fs::path lnk = carpeta_conocida(*id) / (nombre + ".lnk");
    ASSERT_TRUE(fs::exists(lnk)) << lnk.string();
    Leido l = lee_acceso(lnk);
    EXPECT_EQ(fs::path(l.destino), exe);
    EXPECT_EQ(fs::path(l.carpeta), exe.parent_path());
    EXPECT_EQ(fs::path(l.icono), exe);
    EXPECT_EQ(l.indice, 0);
    EXPECT_EQ(l.descripcion, L"TORVENHOLD Launcher");
    fs::remove(lnk);
  }
  CoUninitialize();
}

TEST(AccesosWin32, UnaCarpetaQueNoSePuedeEscribirEsUnError) {
  prueba::CarpetaTemporal t;
  // A name no file can have: the first shortcut fails, and says which.
  try {
    // Windows allows neither '<' nor '>' in a file name, so the link can't be saved.
    crea_accesos_directos(t / "x.exe", "no<valido>", "x");
    FAIL() << "sin error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("no se pudo crear el acceso directo '", 0), 0u) << e.what();
  }
}

TEST(DllWin32, SoloDesdeSystem32) {
  EXPECT_NE(carga_de_sistema(L"shcore.dll"), nullptr);
  EXPECT_NE(carga_de_sistema(L"winhttp.dll"), nullptr);
  // Beside the test program, not in System32: not found.
  wchar_t propio[MAX_PATH];
  // The folder of the running program is in the default DLL search order, so a plain load by bare
  // name would find a file placed there.
  ASSERT_GT(GetModuleFileNameW(nullptr, propio, MAX_PATH), 0u);
  const fs::path junto = fs::path(propio).parent_path() / "tvh-solo-aqui.dll";
  const fs::path marca = junto.wstring() + L".cargada";
  fs::remove(junto);
  fs::remove(marca);
  fs::copy_file(TVH_DLL_PLANTADA, junto);
  EXPECT_EQ(carga_de_sistema(L"tvh-solo-aqui.dll"), nullptr);
  EXPECT_FALSE(fs::exists(marca));
  // Loading by full path works and leaves the marker, which proves that the null result above came
  // from the search and not from a broken DLL.
  HMODULE h = LoadLibraryW(junto.c_str());
  EXPECT_NE(h, nullptr) << "the file itself loads by its full path";
  EXPECT_TRUE(fs::exists(marca));
  // Windows won't delete a DLL that is still mapped, so it is unloaded before its file is removed.
  if (h) FreeLibrary(h);
  fs::remove(junto);
  fs::remove(marca);
}

}  // namespace
}  // namespace tvh
