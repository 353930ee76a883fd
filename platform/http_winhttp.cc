// ClienteHttp on synchronous WinHTTP. The client owns one session per proxy in use
// (WinHTTP allows sharing a session between threads); each response owns its own
// connect and request handles, used only from its owner's calls.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_reglas.h"
#include "platform/texto_win32.h"

namespace tvh {
namespace {

constexpr DWORD kRedireccionesMax = 10;
// One WinHttpReadData never asks for more: the API counts in DWORD.
constexpr std::size_t kLecturaMax = std::size_t{1} << 30;
// A read hands back what arrived after this long, even when its buffer is not full.
constexpr auto kEsperaLectura = std::chrono::milliseconds(200);

// Older headers lack it; the value is fixed by the API.
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

std::string texto_segundos(double s) {
  std::ostringstream o;
  o << s;
  return o.str();
}

// The one place where WinHTTP's and the system's codes become our text: Spanish
// first, the system's text and code in parentheses.
std::string texto_error(DWORD codigo, double tiempo_max, VersionesTls tls) {
  std::string prefijo = "error de red";
  bool seguro = false;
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
      seguro = true;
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
  std::string texto = prefijo + " (" + detalle_sistema(codigo) + ")";
  return seguro ? texto_fallo_tls(tls, texto) : texto;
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

// A header of the final response as text; empty when absent. `nombre` only with
// WINHTTP_QUERY_CUSTOM.
std::wstring cabecera_de(HINTERNET peticion, DWORD cual, const wchar_t* nombre = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(peticion, cual, nombre, WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
  std::wstring valor(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(valor.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(peticion, cual, nombre, valor.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) return {};
  valor.resize(bytes / sizeof(wchar_t));
  return valor;
}

// Where a request goes and how the session was set up: one session per proxy,
// as the named proxy is a session's setting (WinHTTP documents it on the request
// too, but Wine ignores it there).
struct Ruta {
  HINTERNET sesion = nullptr;
  bool por_proxy = false;
  VersionesTls tls = VersionesTls::tls12_y_13;
};

class RespuestaWinHttp final : public RespuestaHttp {
 public:
  RespuestaWinHttp(const Ruta& ruta, const std::wstring& anfitrion, INTERNET_PORT puerto, const std::wstring& objeto,
                   bool seguro, const PeticionHttp& peticion)
      : tiempo_max_(std::clamp(peticion.tiempo_max, 0.001, 1e6)), tls_(ruta.tls), por_proxy_(ruta.por_proxy) {
    admite_no_modificado_ = peticion.admite_no_modificado;
    conexion_.reset(WinHttpConnect(ruta.sesion, anfitrion.c_str(), puerto, 0));
    if (!conexion_) falla_sistema();
    peticion_.reset(WinHttpOpenRequest(conexion_.get(), L"GET", objeto.empty() ? L"/" : objeto.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       seguro ? WINHTTP_FLAG_SECURE : 0));
    if (!peticion_) falla_sistema();

    const int ms = static_cast<int>(std::ceil(tiempo_max_ * 1000));
    if (!WinHttpSetTimeouts(peticion_.get(), ms, ms, ms, ms)) falla_sistema();
    // The wait for the status line and headers has its own time-out (90 s by default).
    pon_opcion(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(ms));
    // Redirects are followed by the client, one request per hop: each hop is
    // checked (never from HTTPS down to HTTP) and gets its own proxy. WinHTTP's own
    // policy for that ends in one code for a loop and a refused hop alike, and
    // under Wine leaves neither the address nor the Location to tell them apart.
    pon_opcion(WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);

    // REPLACE keeps a single User-Agent even if the session had one.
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

  std::string cabecera(std::string_view nombre) const override {
    const std::wstring ancho = ancho_de_utf8(nombre);
    std::string v = utf8_de_ancho(cabecera_de(peticion_.get(), WINHTTP_QUERY_CUSTOM, ancho.c_str()));
    std::replace(v.begin(), v.end(), '\r', ' ');
    std::replace(v.begin(), v.end(), '\n', ' ');
    return v;
  }

  // The status line and headers. A redirect gives its Location (as sent) for the
  // client to follow; anything else but 2xx throws.
  std::optional<std::string> espera_cabeceras() {
    for (bool credenciales_dadas = false;;) {
      if (!WinHttpSendRequest(peticion_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        falla_sistema();
      if (!WinHttpReceiveResponse(peticion_.get(), nullptr)) falla_sistema();
      DWORD codigo = 0, bytes = sizeof codigo;
      if (!WinHttpQueryHeaders(peticion_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &codigo, &bytes, WINHTTP_NO_HEADER_INDEX))
        throw Error("respuesta no válida del servidor: sin estado");
      estado_ = static_cast<int>(codigo);
      if (estado_ != HTTP_STATUS_PROXY_AUTH_REQ) break;
      // Office and school proxies take the logged-on user's Windows credentials:
      // offered once, through a scheme that can carry them.
      if (credenciales_dadas || !da_credenciales_de_sesion()) throw Error(kTextoProxyPideClave);
      credenciales_dadas = true;
    }
    if (estado_ == 301 || estado_ == 302 || estado_ == 303 || estado_ == 307 || estado_ == 308) {
      if (std::string a = destino(); !a.empty()) return a;
    }
    if (estado_ == HTTP_STATUS_NOT_MODIFIED && admite_no_modificado_) {
      terminado_ = true;
      return std::nullopt;
    }
    if (estado_ < 200 || estado_ > 299) {
      std::string texto = "HTTP " + std::to_string(estado_);
      std::string razon = utf8_de_ancho(cabecera_de(peticion_.get(), WINHTTP_QUERY_STATUS_TEXT));
      std::replace(razon.begin(), razon.end(), '\r', ' ');
      std::replace(razon.begin(), razon.end(), '\n', ' ');
      if (!razon.empty()) texto += " " + razon;
      std::string retry_after = utf8_de_ancho(cabecera_de(peticion_.get(), WINHTTP_QUERY_RETRY_AFTER));
      std::replace(retry_after.begin(), retry_after.end(), '\r', ' ');
      std::replace(retry_after.begin(), retry_after.end(), '\n', ' ');
      throw ErrorHttp(texto, estado_, retry_after);
    }

    // 64-bit lengths: the numeric query is only 32 bits wide.
    const std::wstring largo = cabecera_de(peticion_.get(), WINHTTP_QUERY_CONTENT_LENGTH);
    if (!largo.empty()) {
      wchar_t* fin = nullptr;
      const long long n = std::wcstoll(largo.c_str(), &fin, 10);
      if (fin && *fin == L'\0' && n >= 0) esperados_ = n;
    }
    return std::nullopt;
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
  // A refused connection is a server that may come back: callers tell it by type.
  [[noreturn]] void falla_sistema() const {
    const DWORD codigo = GetLastError();
    if (codigo == ERROR_WINHTTP_CANNOT_CONNECT) throw ErrorHttp::rechazada(texto_error(codigo, tiempo_max_, tls_));
    throw Error(texto_error(codigo, tiempo_max_, tls_));
  }

  // The Location of the last response, on one line; empty when it had none.
  std::string destino() const {
    std::string d = utf8_de_ancho(cabecera_de(peticion_.get(), WINHTTP_QUERY_LOCATION));
    std::replace(d.begin(), d.end(), '\r', ' ');
    std::replace(d.begin(), d.end(), '\n', ' ');
    return d;
  }

  // Null name and password are the logged-on user's credentials, which WinHTTP
  // sends only through Negotiate or NTLM, and only under a low autologon policy.
  bool da_credenciales_de_sesion() {
    if (!por_proxy_) return false;
    DWORD soportados = 0, primero = 0, destino = 0;
    if (!WinHttpQueryAuthSchemes(peticion_.get(), &soportados, &primero, &destino)) return false;
    DWORD esquema = 0;
    if (soportados & WINHTTP_AUTH_SCHEME_NEGOTIATE)
      esquema = WINHTTP_AUTH_SCHEME_NEGOTIATE;
    else if (soportados & WINHTTP_AUTH_SCHEME_NTLM)
      esquema = WINHTTP_AUTH_SCHEME_NTLM;
    else
      return false;
    DWORD politica = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    WinHttpSetOption(peticion_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &politica, sizeof politica);
    return WinHttpSetCredentials(peticion_.get(), WINHTTP_AUTH_TARGET_PROXY, esquema, nullptr, nullptr, nullptr);
  }

  void apunta_fallo_lectura() {
    const DWORD codigo = GetLastError();
    if (codigo == ERROR_WINHTTP_CONNECTION_ERROR)
      fallo_ = "conexión cortada antes del final (" + detalle_sistema(codigo) + ")";
    else
      fallo_ = texto_error(codigo, tiempo_max_, tls_);
  }

  [[noreturn]] void falla_lectura() {
    apunta_fallo_lectura();
    throw Error(fallo_);
  }

  void pon_opcion(DWORD opcion, DWORD valor) {
    if (!WinHttpSetOption(peticion_.get(), opcion, &valor, sizeof valor)) falla_sistema();
  }

  double tiempo_max_;
  VersionesTls tls_;
  bool por_proxy_;
  bool admite_no_modificado_ = false;
  // Declared in this order so that the request closes before its connection.
  Handle conexion_;
  Handle peticion_;
  int estado_ = 0;
  std::int64_t esperados_ = -1;  // Content-Length, -1 when absent
  std::int64_t recibidos_ = 0;
  bool terminado_ = false;
  std::string fallo_;
};

// The address taken apart, as WinHTTP needs it.
struct Direccion {
  std::wstring anfitrion;
  std::wstring objeto;
  INTERNET_PORT puerto = 0;
  bool seguro = false;
};

Direccion parte_url(const std::string& url_texto) {
  const std::wstring url = ancho_de_utf8(url_texto);
  URL_COMPONENTS partes{};
  partes.dwStructSize = sizeof partes;
  partes.dwSchemeLength = partes.dwHostNameLength = partes.dwUrlPathLength = partes.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &partes))
    throw Error("dirección no válida (" + detalle_sistema(GetLastError()) + ")");
  if (partes.nScheme != INTERNET_SCHEME_HTTP && partes.nScheme != INTERNET_SCHEME_HTTPS)
    throw Error("dirección no válida (solo se admiten http y https)");
  Direccion d;
  d.anfitrion.assign(partes.lpszHostName, partes.dwHostNameLength);
  d.objeto.assign(partes.lpszUrlPath, partes.dwUrlPathLength);
  d.objeto.append(partes.lpszExtraInfo, partes.dwExtraInfoLength);
  d.puerto = partes.nPort;
  d.seguro = partes.nScheme == INTERNET_SCHEME_HTTPS;
  if (d.anfitrion.empty()) throw Error("dirección no válida (falta el nombre del servidor)");
  return d;
}

std::string texto_global(LPWSTR w) {
  std::string r = w ? utf8_de_ancho(w) : std::string();
  if (w) GlobalFree(w);
  return r;
}

// The user's proxy from Internet Options, read the same way on every Windows from
// 7 on. WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (8.1 and later) would read it too,
// but not on older systems, and not under Wine: one path everywhere.
ConfigProxyUsuario config_proxy_usuario() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  ConfigProxyUsuario c;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return c;
  c.auto_detecta = ie.fAutoDetect != FALSE;
  c.url_pac = texto_global(ie.lpszAutoConfigUrl);
  c.servidores = texto_global(ie.lpszProxy);
  c.excepciones = texto_global(ie.lpszProxyBypass);
  return c;
}

class ClienteWinHttp final : public ClienteHttp {
 public:
  ClienteWinHttp() : config_(config_proxy_usuario()) { sesion(""); }

  std::unique_ptr<RespuestaHttp> get(const PeticionHttp& peticion) override {
    std::string url = peticion.url;
    Direccion d = parte_url(url);
    const ConfigProxyUsuario config = config_al_dia();
    for (DWORD saltos = 0;; ++saltos) {
      const Proxy proxy = proxy_para(config, url, d);
      Ruta ruta;
      {
        std::lock_guard<std::mutex> g(m_);
        ruta.sesion = sesion(proxy.servidor);
        ruta.tls = tls_;
      }
      ruta.por_proxy = proxy.modo == ModoProxy::nombrado;
      auto respuesta = std::make_unique<RespuestaWinHttp>(ruta, d.anfitrion, d.puerto, d.objeto, d.seguro, peticion);
      std::optional<std::string> destino = respuesta->espera_cabeceras();
      if (!destino) return vigila_lentitud(std::move(respuesta), peticion);
      // Judged as WinHTTP will take the next address apart, which is what the next
      // request goes by: no spelling of the Location can pass for HTTPS.
      std::string siguiente = resuelve_destino(url, *destino);
      Direccion s = parte_url(siguiente);
      if (sale_de_https(d.seguro ? "https" : "http", s.seguro ? "https" : "http"))
        throw Error(kTextoRedireccionSinCifrar);
      if (saltos + 1 >= kRedireccionesMax)
        throw Error("demasiadas redirecciones (más de " + std::to_string(kRedireccionesMax) + ")");
      url = std::move(siguiente);
      d = std::move(s);
    }
  }

 private:
  // The session for one proxy ("" for none), opened on first use. Under m_.
  HINTERNET sesion(const std::string& proxy) {
    auto it = sesiones_.find(proxy);
    if (it != sesiones_.end()) return it->second.get();
    const std::wstring nombre = ancho_de_utf8(proxy);
    // No agent at the session: the caller's User-Agent header, if any, is the only one.
    Handle h(proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0)
                           : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, nombre.c_str(),
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!h) throw Error("no se pudo iniciar WinHTTP: " + texto_sistema(GetLastError()));
    // Windows 7 and 8.0 offer only SSL 3 and TLS 1.0 unless told; a store that
    // speaks only TLS 1.2 would then fail every request.
    tls_ = elige_tls([&](PideTls pide) {
      DWORD protocolos = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (pide == PideTls::tls12_y_13) protocolos |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      return WinHttpSetOption(h.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocolos, sizeof protocolos) != FALSE;
    });
    return sesiones_.emplace(proxy, std::move(h)).first->second.get();
  }

  // The user's Internet settings as they are now, read at every request (a
  // registry read): a player who mends them in Internet Options while the
  // launcher runs is not made to restart it. Settings that changed drop the
  // answers a script or the detection gave under the old ones.
  ConfigProxyUsuario config_al_dia() {
    ConfigProxyUsuario ahora = config_proxy_usuario();
    std::lock_guard<std::mutex> g(m_);
    if (!(ahora == config_)) {
      config_ = ahora;
      automaticos_.clear();
    }
    return ahora;
  }

  // What the user's settings give for this address; a script's or the
  // detection's answer is asked once per host and kept while the settings stand.
  Proxy proxy_para(const ConfigProxyUsuario& config, const std::string& url, const Direccion& d) {
    const std::string esquema = d.seguro ? "https" : "http";
    const std::string anfitrion = utf8_de_ancho(d.anfitrion);
    Proxy p = proxy_configurado(config, esquema, anfitrion);
    if (p.modo != ModoProxy::automatico) return p;
    const std::string clave = esquema + "://" + anfitrion;
    {
      std::lock_guard<std::mutex> g(m_);
      if (auto it = automaticos_.find(clave); it != automaticos_.end()) return it->second;
    }
    // Outside the lock: detection may take seconds, and other hosts need not wait.
    std::optional<Proxy> respuesta = pregunta_automatico(config, url);
    p = respuesta ? *respuesta : proxy_manual(config, esquema, anfitrion);
    std::lock_guard<std::mutex> g(m_);
    // Kept only under the settings it was asked with.
    if (config == config_) automaticos_.emplace(clave, p);
    return p;
  }

  std::optional<Proxy> pregunta_automatico(const ConfigProxyUsuario& config, const std::string& url) {
    WINHTTP_AUTOPROXY_OPTIONS op{};
    const std::wstring pac = ancho_de_utf8(config.url_pac);
    if (config.auto_detecta) {
      op.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      op.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!pac.empty()) {
      op.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      op.lpszAutoConfigUrl = pac.c_str();
    }
    op.fAutoLogonIfChallenged = TRUE;
    HINTERNET directa;
    {
      std::lock_guard<std::mutex> g(m_);
      directa = sesion("");
    }
    WINHTTP_PROXY_INFO info{};
    const std::wstring w = ancho_de_utf8(url);
    if (!WinHttpGetProxyForUrl(directa, w.c_str(), &op, &info)) return std::nullopt;
    std::string servidores = texto_global(info.lpszProxy);
    texto_global(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return Proxy{};
    // A script may name several proxies in turn; the first one is used.
    std::string primero = proxy_de_lista(servidores, "");
    if (primero.empty()) return Proxy{};
    return Proxy{ModoProxy::nombrado, std::move(primero)};
  }

  // Under m_: the settings the kept answers were asked with.
  ConfigProxyUsuario config_;
  std::mutex m_;
  std::map<std::string, Handle> sesiones_;
  std::map<std::string, Proxy> automaticos_;
  VersionesTls tls_ = VersionesTls::tls12_y_13;
};

}  // namespace

// OpcionesHttp::ca_fichero is not used: the Windows build trusts only the system
// store, and WinHTTP has no way to add an authority for one session. The test
// authority is exercised by the Linux backend's tests alone.
std::unique_ptr<ClienteHttp> crea_cliente_http(const OpcionesHttp&) { return std::make_unique<ClienteWinHttp>(); }

}  // namespace tvh
