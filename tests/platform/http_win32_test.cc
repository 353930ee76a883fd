// The WinHTTP backend and the user's Internet settings: read again at every
// request, so a proxy set, mended or removed while the launcher runs takes effect
// without a restart. The settings are this Wine prefix's, put back as they were.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/texto_win32.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh {
namespace {

const wchar_t kAjustes[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t kConexiones[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One value of the current user's registry, kept to be put back.
class ValorGuardado {
 public:
  ValorGuardado(const wchar_t* clave, const wchar_t* nombre) : clave_(clave), nombre_(nombre) {
    DWORD tipo = 0, n = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, clave_, nombre_, RRF_RT_ANY, &tipo, nullptr, &n) != ERROR_SUCCESS) return;
    std::vector<BYTE> datos(n);
    if (RegGetValueW(HKEY_CURRENT_USER, clave_, nombre_, RRF_RT_ANY, &tipo, datos.data(), &n) != ERROR_SUCCESS) return;
    datos.resize(n);
    antes_ = std::make_pair(tipo, std::move(datos));
  }
  ~ValorGuardado() {
    if (antes_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, clave_, nombre_, antes_->first, antes_->second.data(),
                      static_cast<DWORD>(antes_->second.size()));
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, clave_, nombre_);
    }
  }
  ValorGuardado(const ValorGuardado&) = delete;
  ValorGuardado& operator=(const ValorGuardado&) = delete;

 private:
  const wchar_t* clave_;
  const wchar_t* nombre_;
  std::optional<std::pair<DWORD, std::vector<BYTE>>> antes_;
};

void pon_dword(std::vector<BYTE>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// What Internet Options writes for a named proxy ("" turns it off): the flags
// (direct, and named proxy), the proxy, no exceptions, no script.
void pon_proxy(const std::string& proxy) {
  std::vector<BYTE> blob;
  pon_dword(blob, 0x46);
  pon_dword(blob, 1);
  pon_dword(blob, proxy.empty() ? 1 : 3);
  pon_dword(blob, static_cast<std::uint32_t>(proxy.size()));
  blob.insert(blob.end(), proxy.begin(), proxy.end());
  pon_dword(blob, 0);
  pon_dword(blob, 0);
  blob.resize(blob.size() + 32, 0);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kConexiones, L"DefaultConnectionSettings", REG_BINARY, blob.data(),
                            static_cast<DWORD>(blob.size())),
            ERROR_SUCCESS);
  const DWORD activo = proxy.empty() ? 0 : 1;
  RegSetKeyValueW(HKEY_CURRENT_USER, kAjustes, L"ProxyEnable", REG_DWORD, &activo, sizeof activo);
  const std::wstring w = ancho_de_utf8(proxy);
  RegSetKeyValueW(HKEY_CURRENT_USER, kAjustes, L"ProxyServer", REG_SZ, w.c_str(),
                  static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

TEST(HttpWin32, LosAjustesDelProxySeLeenEnCadaPeticion) {
  prueba::CarpetaTemporal carpeta;
  prueba::escribe(carpeta / "x.txt", "por el proxy");
  // The loopback server answers a proxy's requests ("GET http://host/x.txt") too.
  prueba::ServidorPrueba proxy(carpeta.ruta());
  int cerrado = 0;
  {
    prueba::ServidorPrueba efimero(carpeta.ruta());
    cerrado = efimero.puerto();
  }
  ValorGuardado conexiones(kConexiones, L"DefaultConnectionSettings"), activo(kAjustes, L"ProxyEnable"),
      servidor(kAjustes, L"ProxyServer");
  // A name only the proxy knows: nothing but the proxy can answer for it.
  const std::string url = "http://tienda.prueba/x.txt";
  std::unique_ptr<ClienteHttp> cliente = crea_cliente_http();
  auto pide = [&] { return lee_todo(*cliente->get(PeticionHttp{url, {}, 5})); };

  pon_proxy("127.0.0.1:" + std::to_string(cerrado));
  EXPECT_NE(prueba::error_de([&] { pide(); }), "(sin error)") << "a proxy that is not there";
  pon_proxy("127.0.0.1:" + std::to_string(proxy.puerto()));
  EXPECT_EQ(pide(), "por el proxy") << "mended while the client lives";
  ASSERT_FALSE(proxy.peticiones_de("x.txt").empty());
  pon_proxy("127.0.0.1:" + std::to_string(cerrado));
  proxy.olvida_peticiones();
  EXPECT_NE(prueba::error_de([&] { pide(); }), "(sin error)");
  EXPECT_TRUE(proxy.peticiones_de("x.txt").empty()) << "the old proxy is not used any more";
}

}  // namespace
}  // namespace tvh
