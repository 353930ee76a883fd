// What every HTTP backend decides the same way, kept apart from the backends so
// that it is tested on every platform: which redirects are refused, which proxy an
// address goes through under the user's Windows settings, which TLS versions a
// WinHTTP session asked for, and the texts of those failures.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tvh {

inline constexpr const char* kTextoRedireccionSinCifrar = "redirección a una dirección sin cifrar rechazada";
inline constexpr const char* kTextoProxyPideClave = "el proxy pide usuario y contraseña (HTTP 407)";
inline constexpr const char* kTextoSinTls12 =
    "este Windows no tiene TLS 1.2 para WinHTTP: instala la actualización KB3140245 de Microsoft";

// The scheme an address starts with, in lower case ("" when it names none): what a
// parser reads before the first ':', never a guess from the text that follows.
std::string esquema_de(std::string_view url);

// Whether a hop from a request made over `esquema_origen` to one made over
// `esquema_destino` (both as the client parsed them, in any case) leaves HTTPS.
// The manifest names the launcher build and every file's digest: one plain hop
// would let anyone on that path choose what players run. Each backend asks this of
// the address it will really request, never of the Location's spelling.
bool sale_de_https(std::string_view esquema_origen, std::string_view esquema_destino);

// The address a redirect's Location names, read against the address that answered
// (RFC 3986 reference resolution; the fragment is dropped, as no request sends it),
// with the leniency browsers and libcurl show a Location: blanks and control
// characters around it dropped, tabs and line breaks inside it dropped, the scheme
// in any case, and for http and https any count of '/' or '\' before the host
// ("http:/host/x" is http://host/x, as libcurl follows it).
std::string resuelve_destino(std::string_view base, std::string_view referencia);

// The user's proxy as Windows' Internet settings hold it (what
// WinHttpGetIEProxyConfigForCurrentUser gives).
struct ConfigProxyUsuario {
  bool auto_detecta = false;  // "Automatically detect settings" (WPAD)
  std::string url_pac;        // "Use automatic configuration script"
  std::string servidores;     // "host:port", or "http=h:p;https=h:p;..."
  std::string excepciones;    // "<local>;*.example.org;10.*"
  bool operator==(const ConfigProxyUsuario&) const = default;
};

enum class ModoProxy { directo, nombrado, automatico };
struct Proxy {
  ModoProxy modo = ModoProxy::directo;
  std::string servidor;  // "host:port" when nombrado
  bool operator==(const Proxy&) const = default;
};

// What the settings ask for `esquema`://`anfitrion`: automatic (a script or
// detection decides, per address) when either is set, else the named proxy for
// that scheme unless the host is excepted, else direct. Loopback is always direct,
// as Windows' own clients do.
Proxy proxy_configurado(const ConfigProxyUsuario& c, std::string_view esquema, std::string_view anfitrion);
// The same without the automatic part: what is left when the script or the
// detection gave no answer.
Proxy proxy_manual(const ConfigProxyUsuario& c, std::string_view esquema, std::string_view anfitrion);
// The proxy for `esquema` in a list as Windows writes it: entries apart by ';' or
// blanks, each "host:port" (any scheme) or "esquema=host:port", with or without
// "http://". The first that applies; "" when none does.
std::string proxy_de_lista(std::string_view lista, std::string_view esquema);
// Whether `anfitrion` matches the exception list: "<local>" (a name without a
// dot), names and addresses with '*' wildcards, case aside.
bool exceptuado(std::string_view excepciones, std::string_view anfitrion);

// The TLS versions a WinHTTP session ended up asking for. `acepta` sets them and
// says whether the system took them: TLS 1.2 and 1.3 first, 1.2 alone where 1.3 is
// unknown (before Windows 11), neither where the system lacks 1.2 for WinHTTP
// (Windows 7 SP1 and Server 2012 without KB3140245).
enum class VersionesTls { tls12_y_13, tls12, sin_tls12 };
enum class PideTls { tls12_y_13, tls12 };
VersionesTls elige_tls(const std::function<bool(PideTls)>& acepta);
// The text of a failed TLS connection: a system that could not be given TLS 1.2
// names the update it lacks; otherwise `texto` as it was.
std::string texto_fallo_tls(VersionesTls versiones, const std::string& texto);

}  // namespace tvh
