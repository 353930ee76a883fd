/*
 * Converts strings between UTF-8 and UTF-16 and turns Windows error codes into one-line messages.
 * A code takes two paths: a switch picks a short Spanish cause, and FormatMessageW supplies the
 * system's own text, which is converted to UTF-8, has its inserts filled and is trimmed. The two
 * public message builders join these parts and still give a result with the number when the system
 * has no text. No state is kept between calls.
 */
#include "platform/texto_win32.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "platform/causas.h"

namespace tvh {

// The first call only measures and the second converts. The length is passed explicitly, so no
// terminator is counted in the result. Empty input returns early because the API rejects a length
// of 0.
std::wstring ancho_de_utf8(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Measures and then converts, as above. The last two arguments must be null for CP_UTF8, or the
// call fails.
std::string utf8_de_ancho(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string rellena_inserciones(const std::string& t, std::string_view insercion) {
  std::string r;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A percent sign that ends the text has nothing to introduce and stays as it is.
    if (t[i] != '%' || i + 1 >= t.size()) {
      r += t[i];
      continue;
    }
    const char c = t[i + 1];
    if (c == '%' || c == 'n' || c == 'r' || c == 't' || c == '.' || c == '!') {
      r += c == '%' || c == '.' || c == '!' ? c : ' ';
      ++i;
      continue;
    }
    // Not an insert number, so the percent sign is kept and the next pass copies what follows:
    // "%0" stays "%0".
    if (c < '1' || c > '9') {
      r += t[i];
      continue;
    }
    std::size_t j = i + 1;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    // Compares the whole run of digits, so "%10" is not taken for the first insert followed by a
    // 0.
    const bool primero = t.compare(i + 1, j - i - 1, "1") == 0;
    // "%1!s!": a printf format between exclamation marks.
    if (j < t.size() && t[j] == '!') {
      // Skips the format with its closing mark; without a closing mark, the "!" stays as ordinary
      // text.
      const std::size_t cierre = t.find('!', j + 1);
      if (cierre != std::string::npos) j = cierre + 1;
    }
    // A dropped insert takes the blanks before it along: "archivo %1 no" becomes "archivo no".
    if (primero && !insercion.empty()) {
      r += "'" + std::string(insercion) + "'";
    } else {
      while (!r.empty() && r.back() == ' ') r.pop_back();
    }
    // The loop's ++i then lands on j, the first character after the insert. For "%1!s! x", j is 5
    // and i becomes 4.
    i = j - 1;
  }
  // One blank where line ends and inserts left several.
  std::string una;
  for (char c : r) {
    if (c != ' ' || una.empty() || una.back() != ' ') una += c;
  }
  return una;
}

namespace {

// The system's text alone, one line; empty when it has none.
std::string mensaje_sistema(std::uint32_t codigo, std::string_view insercion) {
  wchar_t* buf = nullptr;
  // No arguments are passed to FormatMessageW, so inserts must be ignored here; they are filled in
  // later from `insercion`.
  DWORD banderas = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE modulo = nullptr;
  // WinHTTP's codes (12001-12192) have their texts in its own module.
  if (codigo >= 12000 && codigo < 13000) {
    // Takes no reference, so there is nothing to release. It is null when the module is not
    // loaded, and then only the system's table is searched.
    modulo = GetModuleHandleW(L"winhttp.dll");
    if (modulo) banderas |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  // With ALLOCATE_BUFFER the function stores a new buffer's address in `buf`, hence the cast;
  // LocalFree must release it. `n` leaves out the terminator.
  DWORD n = FormatMessageW(banderas, modulo, codigo, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string t;
  if (n > 0 && buf) t = utf8_de_ancho(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  std::replace(t.begin(), t.end(), '\r', ' ');
  std::replace(t.begin(), t.end(), '\n', ' ');
  // Runs after line ends have become blanks, so that it can merge them; the final full stop and
  // blanks are cut last, letting callers append ", código 2" or a parenthesis.
  t = rellena_inserciones(t, insercion);
  while (!t.empty() && (t.back() == ' ' || t.back() == '.')) t.pop_back();
  return t;
}

// HRESULTs (the window's COM calls) read better in hexadecimal.
std::string numero(std::uint32_t codigo) {
  if (codigo < 0x80000000u) return std::to_string(codigo);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(codigo));
  return buf;
}

}  // namespace

// The code is unwrapped in a local copy: 0x80070005 is looked up as 5, access denied, while
// callers still print the number they were given.
const char* causa_sistema(std::uint32_t codigo) {
  // An HRESULT made from a Win32 code (0x8007xxxx) means that code.
  if ((codigo & 0xFFFF0000u) == 0x80070000u) codigo &= 0xFFFFu;
  // Codes that mean the same to the player share one cause. A value may be listed only once, or
  // the switch does not compile.
  switch (codigo) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return causa(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return causa(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return causa(std::errc::device_or_resource_busy);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return causa(std::errc::no_space_on_device);
    case ERROR_FILE_TOO_LARGE: return causa(std::errc::file_too_large);
    case ERROR_FILENAME_EXCED_RANGE: return causa(std::errc::filename_too_long);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return causa(std::errc::not_enough_memory);
    case ERROR_WRITE_PROTECT: return causa(std::errc::read_only_file_system);
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_SECTOR_NOT_FOUND:
    case kErrorHardwareDispositivo: return causa(std::errc::io_error);
    case ERROR_DIRECTORY: return causa(std::errc::not_a_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return causa(std::errc::file_exists);
    case ERROR_DIR_NOT_EMPTY: return causa(std::errc::directory_not_empty);
    case ERROR_TOO_MANY_OPEN_FILES: return causa(std::errc::too_many_files_open);
    case ERROR_NOT_SAME_DEVICE: return causa(std::errc::cross_device_link);
    case ERROR_CANT_RESOLVE_FILENAME: return causa(std::errc::too_many_symbolic_link_levels);
    case ERROR_BAD_EXE_FORMAT: return causa(std::errc::executable_format_error);
    case ERROR_INVALID_NAME: return "nombre no válido";
    case WSAECONNREFUSED: return causa(std::errc::connection_refused);
    case WSAETIMEDOUT: return causa(std::errc::timed_out);
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH: return causa(std::errc::host_unreachable);
    case WSAEADDRINUSE: return causa(std::errc::address_in_use);
    case WSAHOST_NOT_FOUND: return "no se pudo resolver el nombre";
    default: return nullptr;
  }
}

std::string detalle_sistema(std::uint32_t codigo, std::string_view insercion) {
  std::string m = mensaje_sistema(codigo, insercion);
  return (m.empty() ? "" : m + ", ") + "código " + numero(codigo);
}

// A null cause selects the second form, where the number comes first and the parentheses appear
// only if the system has a text.
std::string texto_sistema(std::uint32_t codigo, std::string_view insercion) {
  if (const char* c = causa_sistema(codigo)) return std::string(c) + " (" + detalle_sistema(codigo, insercion) + ")";
  std::string m = mensaje_sistema(codigo, insercion);
  return "error del sistema " + numero(codigo) + (m.empty() ? "" : " (" + m + ")");
}

}  // namespace tvh
