// Values of other types, written as other programs write them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/registro.h"
#include "platform/texto_win32.h"
#include "tests/platform/registro_prueba.h"

namespace tvh {
namespace {

// Removes this process's test key when the tests end, whatever they left.
class BorraClave : public ::testing::Environment {
 public:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, ancho_de_utf8(prueba::clave_prueba()).c_str()); }
};
// The initialiser runs before main, which is early enough for gtest to see the environment; gtest
// owns the object and deletes it, so nothing here may.
const auto* const kBorraClave = ::testing::AddGlobalTestEnvironment(new BorraClave);

// Copies the raw bytes of `v`. A smaller `n` cuts the value short and a larger one pads it with
// zeros; `min` keeps memcpy inside both.
template <typename T>
std::vector<BYTE> bytes_de(const T& v, std::size_t n = sizeof(T)) {
  std::vector<BYTE> b(n);
  std::memcpy(b.data(), &v, std::min(n, sizeof(T)));
  return b;
}

// `ceros` is how many terminators follow the characters: 0 gives a string stored without one, as
// the registry allows.
std::vector<BYTE> texto(const std::wstring& w, std::size_t ceros) {
  std::vector<BYTE> b((w.size() + ceros) * sizeof(wchar_t), 0);
  std::memcpy(b.data(), w.data(), w.size() * sizeof(wchar_t));
  return b;
}

TEST(RegistroWin32, OtrosTiposSeLeenYSeSustituyenPorTexto) {
  const std::string clave = prueba::clave_prueba() + "\\Tipos";
  struct Caso {
    const char* nombre;
    DWORD tipo;
    std::vector<BYTE> datos;
    std::optional<std::string> leido;
  };
  // Numbers come back as decimal text and %APPDATA% stays unexpanded. Binary data, or a REG_DWORD
  // of 2 bytes where 4 are needed, reads as nothing.
  const Caso casos[] = {
      {"dword", REG_DWORD, bytes_de<DWORD>(4000000000u), "4000000000"},
      {"qword", REG_QWORD, bytes_de<std::uint64_t>(1ULL << 40), "1099511627776"},
      {"sin terminador", REG_SZ, texto(L"abc\u00f1", 0), "abc\xC3\xB1"},
      {"dos terminadores", REG_SZ, texto(L"\u20ac", 2), "\xE2\x82\xAC"},
      {"expandible", REG_EXPAND_SZ, texto(L"%APPDATA%\\x", 1), "%APPDATA%\\x"},
      {"binario", REG_BINARY, {1, 2, 3}, std::nullopt},
      {"dword corto", REG_DWORD, {1, 2}, std::nullopt},
  };
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, ancho_de_utf8(clave).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  for (const Caso& c : casos) {
    ASSERT_EQ(RegSetValueExW(k, ancho_de_utf8(c.nombre).c_str(), 0, c.tipo, c.datos.data(),
                             static_cast<DWORD>(c.datos.size())),
              ERROR_SUCCESS);
  }
  auto r = registro_usuario({});
  for (const Caso& c : casos) {
    EXPECT_EQ(r->lee(clave, c.nombre), c.leido) << c.nombre;
    // The write must replace the type along with the data, whatever the value was before.
    r->escribe(clave, c.nombre, "nuevo \xC3\xB1");
    EXPECT_EQ(r->lee(clave, c.nombre), "nuevo \xC3\xB1") << c.nombre;
    // As other programs expect a string: REG_SZ, terminator counted.
    DWORD tipo = 0, tam = 0;
    // With no data buffer the call reports just the type and the size in bytes.
    ASSERT_EQ(RegQueryValueExW(k, ancho_de_utf8(c.nombre).c_str(), nullptr, &tipo, nullptr, &tam), ERROR_SUCCESS);
    EXPECT_EQ(tipo, static_cast<DWORD>(REG_SZ)) << c.nombre;
    // Seven characters and the terminator at 2 bytes each: 16.
    EXPECT_EQ(tam, (std::wstring(L"nuevo \u00f1").size() + 1) * sizeof(wchar_t)) << c.nombre;
  }
  RegCloseKey(k);
}

}  // namespace
}  // namespace tvh
