// tvh-hijo-prueba on Windows: UTF-16 arguments and environment, handle kinds.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "tests/soporte/hijo_prueba.h"

namespace hijo {

namespace {

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted; a zero length makes the API fail, hence the early return.
std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

HANDLE abre(const std::string& pid, DWORD acceso) {
  return OpenProcess(acceso, FALSE, static_cast<DWORD>(std::stoul(pid)));
}

}  // namespace

std::string entrada() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "ninguna";
  DWORD modo = 0;
  switch (GetFileType(h)) {
    // GetConsoleMode succeeds only on a console, which tells one from other character devices such
    // as NUL.
    case FILE_TYPE_CHAR: return GetConsoleMode(h, &modo) ? "consola" : "nulo";
    case FILE_TYPE_PIPE: return "tuberia";
    case FILE_TYPE_DISK: return "fichero";
    default: return "desconocida";
  }
}

std::vector<std::pair<std::string, std::string>> propios() { return {}; }

std::vector<std::string> entorno() {
  std::vector<std::string> v;
  wchar_t* bloque = GetEnvironmentStringsW();
  // The block is a run of terminated strings closed by an empty one: A=1 and B=2 advance p by 4
  // each, then *p is zero.
  for (const wchar_t* p = bloque; p != nullptr && *p != L'\0';) {
    std::wstring_view e(p);
    p += e.size() + 1;
    // Names starting with '=' are the hidden per-drive current directories, such as =C:.
    if (e[0] != L'=') v.push_back(utf8(e));
  }
  FreeEnvironmentStringsW(bloque);
  return v;
}

std::string lanza_nieto(const std::string&, int ms) {
  wchar_t yo[MAX_PATH];
  GetModuleFileNameW(nullptr, yo, MAX_PATH);
  // CreateProcessW may write into its command line, so linea is a mutable string; the quotes keep
  // a path with spaces as one argument.
  std::wstring linea = L"\"" + std::wstring(yo) + L"\" - " + std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(yo, linea.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return "?";
  }
  // Closing these handles only drops our references; the grandchild keeps running.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return std::to_string(pi.dwProcessId);
}

bool vivo(const std::string& pid) {
  HANDLE h = abre(pid, SYNCHRONIZE);
  if (h == nullptr) return false;
  // A process that has exited can still be opened while others hold handles to it, so the zero
  // wait is what tells: its object is signalled on exit.
  bool en_marcha = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return en_marcha;
}

void mata(const std::string& pid) {
  if (HANDLE h = abre(pid, PROCESS_TERMINATE)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

void salida_binaria() {
  // Text mode would write each \n as \r\n.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace hijo

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(hijo::utf8(argv[i]));
  return hijo::principal(args);
}
