// The connector in a hidden console of its own, and the game's process by name.
#include <windows.h>
#include <tlhelp32.h>

#include <utility>
#include <vector>

#include "platform/consola.h"
#include "platform/error.h"
#include "platform/procesos_win32.h"
#include "platform/texto_win32.h"

namespace tvh {

namespace {

// The command processor, the connector and what they start share a job object
// (no limits: nothing ends them when the launcher goes), so `mata` reaches them
// all. Where the job cannot be had (Windows 7 inside another job), the tree is
// found by parent process instead.
class ProcesoWin32 : public Proceso {
 public:
  ProcesoWin32(HANDLE proceso, HANDLE trabajo) : h_(proceso), trabajo_(trabajo) {}
  ~ProcesoWin32() override {
    CloseHandle(h_);
    if (trabajo_ != nullptr) CloseHandle(trabajo_);
  }
  ProcesoWin32(const ProcesoWin32&) = delete;
  ProcesoWin32& operator=(const ProcesoWin32&) = delete;
  std::optional<int> termino() override {
    if (codigo_) return codigo_;
    DWORD c = 0;
    if (WaitForSingleObject(h_, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(h_, &c)) codigo_ = static_cast<int>(c);
    return codigo_;
  }
  void mata() override {
    if (trabajo_ == nullptr || !TerminateJobObject(trabajo_, 1)) termina_arbol(GetProcessId(h_));
    WaitForSingleObject(h_, 5000);
    termino();
  }

 private:
  // The process and its descendants by parent number, each one younger than its
  // parent (a number may have been given again to an unrelated process).
  static void termina_arbol(DWORD raiz) {
    struct Visto {
      DWORD pid, padre;
    };
    std::vector<Visto> todos;
    HANDLE foto = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (foto != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32W e{};
      e.dwSize = sizeof e;
      for (BOOL hay = Process32FirstW(foto, &e); hay; hay = Process32NextW(foto, &e)) {
        todos.push_back({e.th32ProcessID, e.th32ParentProcessID});
      }
      CloseHandle(foto);
    }
    auto nacido = [](HANDLE h) {
      FILETIME c{}, x{}, k{}, u{};
      if (!GetProcessTimes(h, &c, &x, &k, &u)) return ULONGLONG{0};
      return (ULONGLONG{c.dwHighDateTime} << 32) | c.dwLowDateTime;
    };
    std::vector<std::pair<DWORD, ULONGLONG>> pendientes;
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, raiz)) {
      pendientes.push_back({raiz, nacido(h)});
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
    while (!pendientes.empty()) {
      const auto [padre, cuando] = pendientes.back();
      pendientes.pop_back();
      for (const Visto& v : todos) {
        if (v.padre != padre || v.pid == padre) continue;
        HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, v.pid);
        if (h == nullptr) continue;
        const ULONGLONG n = nacido(h);
        if (n >= cuando) {
          TerminateProcess(h, 1);
          pendientes.push_back({v.pid, n});
        }
        CloseHandle(h);
      }
    }
  }

  HANDLE h_;
  HANDLE trabajo_;
  std::optional<int> codigo_;
};

}  // namespace

std::unique_ptr<Proceso> inicia_consola(const OrdenConsola& orden) {
  // The line goes as given: the command processor has its own quoting rules, and
  // the caller built the line for them.
  std::wstring linea = ancho_de_utf8(orden.linea);
  std::vector<std::wstring> entradas;
  for (const auto& [k, v] : orden.entorno) entradas.push_back(ancho_de_utf8(k) + L"=" + ancho_de_utf8(v));
  std::wstring bloque = bloque_entorno(std::move(entradas));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job: nothing it starts can come before.
  if (!CreateProcessW(nullptr, linea.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, bloque.data(),
                      orden.carpeta.empty() ? nullptr : orden.carpeta.c_str(), &si, &pi)) {
    throw Error(texto_sistema(GetLastError(), utf8_de_ancho(programa_de_linea(linea))));
  }
  HANDLE trabajo = CreateJobObjectW(nullptr, nullptr);
  if (trabajo != nullptr && !AssignProcessToJobObject(trabajo, pi.hProcess)) {
    CloseHandle(trabajo);
    trabajo = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return std::make_unique<ProcesoWin32>(pi.hProcess, trabajo);
}

bool proceso_en_marcha(const std::string& imagen) {
  // Some system entries of the snapshot carry no image name at all.
  if (imagen.empty()) return false;
  const std::wstring buscado = ancho_de_utf8(imagen);
  // Only the player's own session: another user signed in on the same PC may be
  // playing from another folder.
  DWORD propia = 0;
  const bool con_sesion = ProcessIdToSessionId(GetCurrentProcessId(), &propia) != 0;
  HANDLE foto = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (foto == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool visto = false;
  for (BOOL hay = Process32FirstW(foto, &e); hay && !visto; hay = Process32NextW(foto, &e)) {
    if (CompareStringOrdinal(e.szExeFile, -1, buscado.c_str(), static_cast<int>(buscado.size()), TRUE) != CSTR_EQUAL) {
      continue;
    }
    DWORD sesion = 0;
    visto = !con_sesion || (ProcessIdToSessionId(e.th32ProcessID, &sesion) && sesion == propia);
  }
  CloseHandle(foto);
  return visto;
}

std::map<std::string, std::string> entorno_propio() {
  std::map<std::string, std::string> m;
  wchar_t* bloque = GetEnvironmentStringsW();
  if (bloque == nullptr) return m;
  for (const wchar_t* p = bloque; *p != L'\0';) {
    std::wstring_view e(p);
    p += e.size() + 1;
    // "=C:=C:\dir": the command processor's current folder per drive, not a variable.
    std::size_t igual = e.find(L'=');
    if (igual == 0 || igual == std::wstring_view::npos) continue;
    m.emplace(utf8_de_ancho(e.substr(0, igual)), utf8_de_ancho(e.substr(igual + 1)));
  }
  FreeEnvironmentStringsW(bloque);
  return m;
}

}  // namespace tvh
