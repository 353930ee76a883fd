/*
 * Reads and writes values under HKEY_CURRENT_USER. Names and text arrive as UTF-8, become wide
 * strings for the API and are turned back on reading. When a registry call fails, lee answers
 * none, while escribe throws through falla. Each call opens its own key in a Clave, whose
 * destructor closes it, so calls share no handle.
 */
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/registro.h"
#include "platform/texto_win32.h"

namespace tvh {

namespace {

// The one place where a registry status becomes text.
[[noreturn]] void falla(const std::string& clave, const std::string& nombre, LSTATUS e) {
  std::string t = "no se pudo escribir '" + nombre + "' en el registro 'HKEY_CURRENT_USER\\" + clave +
                  "': " + texto_sistema(static_cast<std::uint32_t>(e));
  // Denied access gets its own type, so a caller can tell it from other failures.
  if (e == ERROR_ACCESS_DENIED) throw ErrorAcceso(t);
  throw Error(t);
}

class Clave {
 public:
  Clave() = default;
  ~Clave() {
    if (h_) RegCloseKey(h_);
  }
  Clave(const Clave&) = delete;
  Clave& operator=(const Clave&) = delete;
  // For the API's output parameter, on a fresh Clave: a second open through it would overwrite a
  // handle still to be closed.
  HKEY* dir() { return &h_; }
  operator HKEY() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// No state of its own: the registry API is safe from any thread.
class RegistroWin32 : public Registro {
 public:
  std::optional<std::string> lee(const std::string& clave, const std::string& nombre) override {
    Clave k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ancho_de_utf8(clave).c_str(), 0, KEY_QUERY_VALUE, k.dir()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring n = ancho_de_utf8(nombre);
    std::vector<BYTE> datos(256);
    DWORD tipo = 0;
    for (;;) {
      // tam is both input and output, so it is set again on each try: capacity going in, needed or
      // actual byte count coming out.
      DWORD tam = static_cast<DWORD>(datos.size());
      LSTATUS s = RegQueryValueExW(k, n.c_str(), nullptr, &tipo, datos.data(), &tam);
      if (s == ERROR_MORE_DATA) {
        datos.resize(tam);  // the value may grow again before the next try
        continue;
      }
      if (s != ERROR_SUCCESS) return std::nullopt;
      datos.resize(tam);
      break;
    }
    switch (tipo) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        // Stored as written: the terminator may be missing, or there may be several.
        std::wstring w(datos.size() / sizeof(wchar_t), L'\0');
        // The division drops an odd last byte: 7 bytes give 3 units. Copying avoids reading the
        // byte buffer as wchar_t in place.
        std::memcpy(w.data(), datos.data(), w.size() * sizeof(wchar_t));
        while (!w.empty() && w.back() == L'\0') w.pop_back();
        // REG_EXPAND_SZ comes back with its %NAME% references unexpanded.
        return utf8_de_ancho(w);
      }
      case REG_DWORD:
        // The registry does not check that the data's length fits its type, so a short value is
        // refused before the copy.
        if (datos.size() < sizeof(DWORD)) return std::nullopt;
        {
          DWORD v = 0;
          std::memcpy(&v, datos.data(), sizeof v);
          return std::to_string(v);
        }
      case REG_QWORD:
        if (datos.size() < sizeof(std::uint64_t)) return std::nullopt;
        {
          std::uint64_t v = 0;
          std::memcpy(&v, datos.data(), sizeof v);
          return std::to_string(v);
        }
      default:
        return std::nullopt;
    }
  }

  void escribe(const std::string& clave, const std::string& nombre, const std::string& valor) override {
    Clave k;
    LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, ancho_de_utf8(clave).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, k.dir(), nullptr);
    if (s != ERROR_SUCCESS) falla(clave, nombre, s);
    std::wstring v = ancho_de_utf8(valor);
    // The size counts the terminator; RegSetValueExW replaces a value of any type.
    s = RegSetValueExW(k, ancho_de_utf8(nombre).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    if (s != ERROR_SUCCESS) falla(clave, nombre, s);
  }
};

}  // namespace

std::unique_ptr<Registro> registro_usuario(const std::filesystem::path&) {
  return std::make_unique<RegistroWin32>();
}

}  // namespace tvh
