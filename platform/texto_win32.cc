#include "platform/texto_win32.h"

#include <windows.h>

#include <algorithm>

namespace tvh {

std::wstring ancho_de_utf8(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8_de_ancho(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string texto_sistema(std::uint32_t codigo) {
  wchar_t* buf = nullptr;
  DWORD banderas = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE modulo = nullptr;
  // WinHTTP's codes (12001-12192) have their texts in its own module.
  if (codigo >= 12000 && codigo < 13000) {
    modulo = GetModuleHandleW(L"winhttp.dll");
    if (modulo) banderas |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = FormatMessageW(banderas, modulo, codigo, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string t;
  if (n > 0 && buf) t = utf8_de_ancho(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  std::replace(t.begin(), t.end(), '\r', ' ');
  std::replace(t.begin(), t.end(), '\n', ' ');
  while (!t.empty() && (t.back() == ' ' || t.back() == '.')) t.pop_back();
  if (t.empty()) t = "error del sistema";
  return t + " (" + std::to_string(codigo) + ")";
}

}  // namespace tvh
