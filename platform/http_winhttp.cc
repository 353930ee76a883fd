// ClienteHttp on synchronous WinHTTP. The client owns one session (WinHTTP allows
// sharing it between threads); each response owns its own connect and request
// handles, used only from its owner's calls.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/texto_win32.h"

namespace tvh {
namespace {

constexpr DWORD kRedireccionesMax = 10;
// One WinHttpReadData never asks for more: the API counts in DWORD.
constexpr std::size_t kLecturaMax = std::size_t{1} << 30;
// A read hands back what arrived after this long, even when its buffer is not full.
constexpr auto kEsperaLectura = std::chrono::milliseconds(200);

std::string texto_segundos(double s) {
  std::ostringstream o;
  o << s;
  return o.str();
}

// The one place where WinHTTP's and the system's codes become our text: Spanish
// first, the system's text and code in parentheses.
std::string texto_error(DWORD codigo, double tiempo_max) {
  std::string prefijo = "error de red";
  switch (codigo) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      prefijo = "no se pudo resolver el nombre";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      // WinHTTP has this one code for every failed connect; a server that is down
      // or a closed port, what a player meets, is a refusal.
      prefijo = "conexión rechazada";
      break;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine reports a stalled read with the socket's code
      return "tiempo de espera agotado (" + texto_segundos(tiempo_max) + " s)";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      prefijo = "certificado no aceptado";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      prefijo = "conexión interrumpida";
      break;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      prefijo = "demasiadas redirecciones";
      break;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      prefijo = "dirección no válida";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      prefijo = "respuesta no válida del servidor";
      break;
    default:
      // Outside WinHTTP's own codes (12001-12192): the system's words, if any.
      if ((codigo < 12000 || codigo >= 13000) && causa_sistema(codigo) != nullptr) return texto_sistema(codigo);
      break;
  }
  return prefijo + " (" + detalle_sistema(codigo) + ")";
}

struct CierraHandle {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, CierraHandle>;

bool igual_sin_caso(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto baja = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return baja(x) == baja(y);
         });
}

// A header of the final response as text; empty when absent.
std::wstring cabecera(HINTERNET peticion, DWORD cual) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(peticion, cual, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
  std::wstring valor(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(valor.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(peticion, cual, WINHTTP_HEADER_NAME_BY_INDEX, valor.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  valor.resize(bytes / sizeof(wchar_t));
  return valor;
}

class RespuestaWinHttp final : public RespuestaHttp {
 public:
  RespuestaWinHttp(HINTERNET sesion, const PeticionHttp& peticion)
      : tiempo_max_(std::clamp(peticion.tiempo_max, 0.001, 1e6)) {
    const std::wstring url = ancho_de_utf8(peticion.url);
    URL_COMPONENTS partes{};
    partes.dwStructSize = sizeof partes;
    partes.dwSchemeLength = partes.dwHostNameLength = partes.dwUrlPathLength = partes.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &partes))
      throw Error("dirección no válida (" + detalle_sistema(GetLastError()) + ")");
    if (partes.nScheme != INTERNET_SCHEME_HTTP && partes.nScheme != INTERNET_SCHEME_HTTPS)
      throw Error("dirección no válida (solo se admiten http y https)");
    const std::wstring anfitrion(partes.lpszHostName, partes.dwHostNameLength);
    std::wstring objeto(partes.lpszUrlPath, partes.dwUrlPathLength);
    objeto.append(partes.lpszExtraInfo, partes.dwExtraInfoLength);
    if (anfitrion.empty()) throw Error("dirección no válida (falta el nombre del servidor)");

    conexion_.reset(WinHttpConnect(sesion, anfitrion.c_str(), partes.nPort, 0));
    if (!conexion_) falla_sistema();
    const DWORD banderas = partes.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    peticion_.reset(WinHttpOpenRequest(conexion_.get(), L"GET", objeto.empty() ? L"/" : objeto.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, banderas));
    if (!peticion_) falla_sistema();

    const int ms = static_cast<int>(std::ceil(tiempo_max_ * 1000));
    if (!WinHttpSetTimeouts(peticion_.get(), ms, ms, ms, ms)) falla_sistema();
    // The wait for the status line and headers has its own time-out (90 s by default).
    pon_opcion(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(ms));
    pon_opcion(WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, kRedireccionesMax);
    // As the curl backend: https to http hops are followed too (bodies are checked
    // against the manifest's digests anyway).
    pon_opcion(WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS);

    // Added headers stay on the request handle, so WinHTTP sends them again on
    // every redirect it follows. REPLACE keeps a single User-Agent even if the
    // session had one.
    for (const auto& [nombre, valor] : peticion.cabeceras) {
      const std::wstring linea = ancho_de_utf8(nombre + ": " + valor);
      DWORD modo = WINHTTP_ADDREQ_FLAG_ADD;
      if (igual_sin_caso(nombre, "User-Agent")) modo |= WINHTTP_ADDREQ_FLAG_REPLACE;
      if (!WinHttpAddRequestHeaders(peticion_.get(), linea.c_str(), static_cast<DWORD>(linea.size()), modo))
        throw Error("no se pudo preparar la petición HTTP: cabecera " + nombre + " (" +
                    detalle_sistema(GetLastError()) + ")");
    }
  }

  int estado() const override { return estado_; }

  void espera_cabeceras() {
    if (!WinHttpSendRequest(peticion_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      falla_sistema();
    if (!WinHttpReceiveResponse(peticion_.get(), nullptr)) falla_sistema();

    DWORD codigo = 0, bytes = sizeof codigo;
    if (!WinHttpQueryHeaders(peticion_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &codigo, &bytes, WINHTTP_NO_HEADER_INDEX))
      throw Error("respuesta no válida del servidor: sin estado");
    estado_ = static_cast<int>(codigo);
    // Past the limit WinHTTP fails with ERROR_WINHTTP_REDIRECT_FAILED; a 3xx that
    // still names a Location is a hop it chose not to follow (another scheme).
    if (estado_ >= 300 && estado_ < 400) {
      std::string destino = utf8_de_ancho(cabecera(peticion_.get(), WINHTTP_QUERY_LOCATION));
      std::replace(destino.begin(), destino.end(), '\r', ' ');
      std::replace(destino.begin(), destino.end(), '\n', ' ');
      if (!destino.empty()) throw Error("dirección no válida (redirección no seguida a " + destino + ")");
    }
    if (estado_ < 200 || estado_ > 299) {
      std::string texto = "HTTP " + std::to_string(estado_);
      std::string razon = utf8_de_ancho(cabecera(peticion_.get(), WINHTTP_QUERY_STATUS_TEXT));
      std::replace(razon.begin(), razon.end(), '\r', ' ');
      std::replace(razon.begin(), razon.end(), '\n', ' ');
      if (!razon.empty()) texto += " " + razon;
      throw Error(texto);
    }

    // 64-bit lengths: the numeric query is only 32 bits wide.
    const std::wstring largo = cabecera(peticion_.get(), WINHTTP_QUERY_CONTENT_LENGTH);
    if (!largo.empty()) {
      wchar_t* fin = nullptr;
      const long long n = std::wcstoll(largo.c_str(), &fin, 10);
      if (fin && *fin == L'\0' && n >= 0) esperados_ = n;
    }
  }

  std::size_t lee(void* destino, std::size_t n) override {
    if (!fallo_.empty()) throw Error(fallo_);
    if (n == 0 || terminado_) return 0;
    // Synchronous WinHttpReadData returns only once it filled the buffer: a body
    // that trickles in, a byte just before each receive time-out, would hold it
    // for ever, unseen by the stall watch and the pause. So the buffer is filled
    // from what has arrived, and handed back after a short while even when not
    // full; a fast body still fills it in one call.
    auto* p = static_cast<char*>(destino);
    std::size_t total = 0;
    const auto hasta = std::chrono::steady_clock::now() + kEsperaLectura;
    while (total < n) {
      DWORD disponibles = 0, leidos = 0;
      const bool bien = WinHttpQueryDataAvailable(peticion_.get(), &disponibles) &&
                        (disponibles == 0 ||
                         WinHttpReadData(peticion_.get(), p + total,
                                         static_cast<DWORD>(std::min<std::size_t>(
                                             {n - total, static_cast<std::size_t>(disponibles), kLecturaMax})),
                                         &leidos));
      if (!bien) {
        // What already arrived is handed over; the failure comes with the next read.
        if (total == 0) falla_lectura();
        apunta_fallo_lectura();
        break;
      }
      if (leidos == 0) break;
      total += leidos;
      if (std::chrono::steady_clock::now() >= hasta) break;
    }
    recibidos_ += total;
    if (total > 0) return total;
    // WinHTTP reports a connection closed early as a plain end of body.
    if (esperados_ >= 0 && recibidos_ < esperados_) {
      fallo_ = "conexión cortada antes del final (llegaron " + std::to_string(recibidos_) + " de " +
               std::to_string(esperados_) + " bytes)";
      throw Error(fallo_);
    }
    terminado_ = true;
    return 0;
  }

 private:
  [[noreturn]] void falla_sistema() const { throw Error(texto_error(GetLastError(), tiempo_max_)); }

  void apunta_fallo_lectura() {
    const DWORD codigo = GetLastError();
    if (codigo == ERROR_WINHTTP_CONNECTION_ERROR)
      fallo_ = "conexión cortada antes del final (" + detalle_sistema(codigo) + ")";
    else
      fallo_ = texto_error(codigo, tiempo_max_);
  }

  [[noreturn]] void falla_lectura() {
    apunta_fallo_lectura();
    throw Error(fallo_);
  }

  void pon_opcion(DWORD opcion, DWORD valor) {
    if (!WinHttpSetOption(peticion_.get(), opcion, &valor, sizeof valor)) falla_sistema();
  }

  double tiempo_max_;
  // Declared in this order so that the request closes before its connection.
  Handle conexion_;
  Handle peticion_;
  int estado_ = 0;
  std::int64_t esperados_ = -1;  // Content-Length, -1 when absent
  std::int64_t recibidos_ = 0;
  bool terminado_ = false;
  std::string fallo_;
};

class ClienteWinHttp final : public ClienteHttp {
 public:
  ClienteWinHttp() {
    // No agent at the session: the caller's User-Agent header, if any, is the only one.
    sesion_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
    // Automatic proxy exists from Windows 8.1 on; before it, the configured one.
    if (!sesion_)
      sesion_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
    if (!sesion_) throw Error("no se pudo iniciar WinHTTP: " + texto_sistema(GetLastError()));
  }

  std::unique_ptr<RespuestaHttp> get(const PeticionHttp& peticion) override {
    auto respuesta = std::make_unique<RespuestaWinHttp>(sesion_.get(), peticion);
    respuesta->espera_cabeceras();
    return vigila_lentitud(std::move(respuesta), peticion);
  }

 private:
  Handle sesion_;
};

}  // namespace

// OpcionesHttp::ca_fichero is not used: the Windows build trusts only the system
// store, and WinHTTP has no way to add an authority for one session. The test
// authority is exercised by the Linux backend's tests alone.
std::unique_ptr<ClienteHttp> crea_cliente_http(const OpcionesHttp&) { return std::make_unique<ClienteWinHttp>(); }

}  // namespace tvh
