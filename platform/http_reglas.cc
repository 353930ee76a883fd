/*
 * Decides, from text alone, where a redirect leads, whether it leaves https, which proxy a host
 * gets and which TLS versions to offer. Nothing here opens a connection or keeps state between
 * calls; the TLS choice learns what is accepted through a callback. A redirect is tidied, split
 * into parts, merged with its base and joined again. A proxy choice goes from loopback to
 * automatic configuration, then the exception list, then the server list. Many helpers return
 * views into their argument, so that text must outlive the result.
 */
#include "platform/http_reglas.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tvh {

namespace {

// std::tolower is undefined for negative values other than EOF, hence the cast: a UTF-8 byte in a
// signed char would be one.
char baja(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool igual_sin_caso(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given no end for b and would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return baja(x) == baja(y); });
}

// Entries of a Windows list: apart by ';', ',' or blanks, empty ones dropped.
std::vector<std::string_view> entradas(std::string_view lista) {
  std::vector<std::string_view> r;
  std::size_t i = 0;
  while (i < lista.size()) {
    std::size_t j = lista.find_first_of("; \t,\r\n", i);
    if (j == std::string_view::npos) j = lista.size();
    if (j > i) r.push_back(lista.substr(i, j - i));
    // Skips the separator. After the last entry i becomes size + 1, which also ends the loop.
    i = j + 1;
  }
  return r;
}

// '*' stands for any run of characters; everything else matches itself, case aside.
bool casa_comodin(std::string_view patron, std::string_view texto) {
  std::size_t p = 0, t = 0, estrella = std::string_view::npos, desde = 0;
  while (t < texto.size()) {
    if (p < patron.size() && patron[p] == '*') {
      // Remembers the latest star and first lets it match nothing; a later mismatch comes back
      // here to widen it.
      estrella = p++;
      desde = t;
    } else if (p < patron.size() && baja(patron[p]) == baja(texto[t])) {
      ++p;
      ++t;
    } else if (estrella != std::string_view::npos) {
      // Gives the star one more character and retries the rest of the pattern. With "*.corp" and
      // "a.b.corp", the first '.' matches but 'b' is not 'c', so the search resumes at 'b' and
      // succeeds at the second '.'.
      p = estrella + 1;
      t = ++desde;
    } else {
      return false;
    }
  }
  while (p < patron.size() && patron[p] == '*') ++p;
  return p == patron.size();
}

std::string_view sin_esquema(std::string_view s) {
  std::size_t k = s.find("://");
  return k == std::string_view::npos ? s : s.substr(k + 3);
}

bool es_bucle_local(std::string_view anfitrion) {
  // An IPv6 host may come in URL form, so "[::1]" is compared as "::1".
  if (anfitrion.size() > 1 && anfitrion.front() == '[' && anfitrion.back() == ']')
    anfitrion = anfitrion.substr(1, anfitrion.size() - 2);
  return igual_sin_caso(anfitrion, "localhost") || anfitrion == "::1" || anfitrion.starts_with("127.");
}

struct Partes {
  std::string_view esquema, autoridad, ruta, consulta;
  // The flags tell an absent part from an empty one: "/a?" has a query that is empty, "/a" has
  // none, and the two are rebuilt differently.
  bool con_esquema = false, con_autoridad = false, con_consulta = false;
};

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before the ':'.
std::size_t largo_esquema(std::string_view u) {
  if (u.empty() || !std::isalpha(static_cast<unsigned char>(u[0]))) return 0;
  std::size_t i = 1;
  while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' || u[i] == '-' || u[i] == '.'))
    ++i;
  // 0 means no scheme, which is unambiguous because a scheme has at least one letter. "a/b:c"
  // gives 0, as the scan stops at '/'.
  return i < u.size() && u[i] == ':' ? i : 0;
}

// Compares exactly, so it needs a lower-case scheme, as esquema_de returns.
bool especial(std::string_view esquema) { return esquema == "http" || esquema == "https"; }

// Backslashes before the query read as slashes in an http or https address.
void barras_de_red(std::string& s) {
  // find gives npos, the largest value, for a missing mark, so min picks whichever mark comes
  // first, or the whole string.
  const std::size_t fin = std::min(s.find('?'), s.find('#'));
  for (std::size_t i = 0; i < s.size() && i < fin; ++i)
    if (s[i] == '\\') s[i] = '/';
}

// A Location as a lenient client reads it (see resuelve_destino).
std::string limpia_referencia(std::string_view r, const std::string& esquema_base) {
  while (!r.empty() && static_cast<unsigned char>(r.front()) <= 0x20) r.remove_prefix(1);
  while (!r.empty() && static_cast<unsigned char>(r.back()) <= 0x20) r.remove_suffix(1);
  std::string s;
  s.reserve(r.size());
  for (char c : r)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  const std::string esquema = esquema_de(s);
  if (esquema.empty()) {
    if (especial(esquema_base)) barras_de_red(s);
    return s;
  }
  std::string resto = s.substr(esquema.size() + 1);
  if (!especial(esquema)) return esquema + ":" + resto;
  barras_de_red(resto);
  // "https:x" read against an https address is a relative reference.
  if (esquema == esquema_base && !resto.starts_with('/')) return resto;
  std::size_t barras = resto.find_first_not_of('/');
  return esquema + "://" + resto.substr(barras == std::string::npos ? resto.size() : barras);
}

Partes parte(std::string_view u) {
  Partes p;
  // The fragment goes first, so a '?' inside it is not taken for a query. Resolved addresses
  // therefore carry no fragment.
  if (std::size_t h = u.find('#'); h != std::string_view::npos) u = u.substr(0, h);
  if (std::size_t dos = largo_esquema(u); dos > 0) {
    p.esquema = u.substr(0, dos);
    p.con_esquema = true;
    u.remove_prefix(dos + 1);
  }
  if (u.starts_with("//")) {
    u.remove_prefix(2);
    std::size_t fin = u.find_first_of("/?");
    if (fin == std::string_view::npos) fin = u.size();
    p.autoridad = u.substr(0, fin);
    p.con_autoridad = true;
    u.remove_prefix(fin);
  }
  if (std::size_t q = u.find('?'); q != std::string_view::npos) {
    p.consulta = u.substr(q + 1);
    p.con_consulta = true;
    u = u.substr(0, q);
  }
  p.ruta = u;
  return p;
}

std::string quita_puntos(std::string_view entrada) {
  std::string salida;
  std::string in(entrada);
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // ".." also removes the last segment already written: "/a/b/../c" gives "/a/c". With nothing
      // left to remove, salida stays empty, so "/../x" gives "/x".
      std::size_t k = salida.rfind('/');
      salida.erase(k == std::string::npos ? 0 : k);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A segment is moved with its leading slash, so the search starts after it. At least one
      // character moves each time, which makes the loop end.
      std::size_t k = in.find('/', in[0] == '/' ? 1 : 0);
      if (k == std::string::npos) k = in.size();
      salida += in.substr(0, k);
      in.erase(0, k);
    }
  }
  return salida;
}

}  // namespace

std::string esquema_de(std::string_view url) {
  std::string e(url.substr(0, largo_esquema(url)));
  for (char& c : e) c = baja(c);
  return e;
}

bool sale_de_https(std::string_view esquema_origen, std::string_view esquema_destino) {
  // An empty destination scheme, which RespuestaCurl::salta passes when libcurl cannot parse the
  // address, counts as leaving https.
  return igual_sin_caso(esquema_origen, "https") && !igual_sin_caso(esquema_destino, "https");
}

std::string resuelve_destino(std::string_view base, std::string_view referencia) {
  const std::string limpia = limpia_referencia(referencia, esquema_de(base));
  // b and r hold views into base and limpia, so limpia must stay alive and unchanged until the
  // address is built.
  const Partes b = parte(base), r = parte(limpia);
  std::string esquema, autoridad, ruta, consulta;
  bool con_autoridad = false, con_consulta = false;
  if (r.con_esquema) {
    esquema = r.esquema;
    con_autoridad = r.con_autoridad;
    autoridad = r.autoridad;
    ruta = quita_puntos(r.ruta);
    con_consulta = r.con_consulta;
    consulta = r.consulta;
  } else {
    esquema = b.esquema;
    if (r.con_autoridad) {
      con_autoridad = true;
      autoridad = r.autoridad;
      ruta = quita_puntos(r.ruta);
      con_consulta = r.con_consulta;
      consulta = r.consulta;
    } else {
      con_autoridad = b.con_autoridad;
      autoridad = b.autoridad;
      if (r.ruta.empty()) {
        ruta = b.ruta;
        con_consulta = r.con_consulta || b.con_consulta;
        consulta = r.con_consulta ? r.consulta : b.consulta;
      } else {
        if (r.ruta.front() == '/') {
          ruta = quita_puntos(r.ruta);
        } else if (b.con_autoridad && b.ruta.empty()) {
          ruta = quita_puntos("/" + std::string(r.ruta));
        } else {
          // The reference replaces what follows the base's last slash: "c" on "/a/b" gives "/a/c".
          std::size_t k = b.ruta.rfind('/');
          std::string unida = k == std::string_view::npos ? std::string() : std::string(b.ruta.substr(0, k + 1));
          ruta = quita_puntos(unida + std::string(r.ruta));
        }
        con_consulta = r.con_consulta;
        consulta = r.consulta;
      }
    }
  }
  for (char& c : esquema) c = baja(c);
  std::string u = esquema + ":";
  if (con_autoridad) u += "//" + autoridad;
  u += ruta;
  if (con_consulta) u += "?" + consulta;
  return u;
}

std::string proxy_de_lista(std::string_view lista, std::string_view esquema) {
  std::string_view general;
  for (std::string_view e : entradas(lista)) {
    std::size_t igual = e.find('=');
    if (igual == std::string_view::npos) {
      if (general.empty()) general = sin_esquema(e);
    } else if (igual_sin_caso(e.substr(0, igual), esquema)) {
      // An entry for the scheme wins over a general one wherever it stands: "p:1;https=q:2" gives
      // "q:2" for https and "p:1" for http.
      return std::string(sin_esquema(e.substr(igual + 1)));
    }
  }
  std::string r(general);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

bool exceptuado(std::string_view excepciones, std::string_view anfitrion) {
  for (std::string_view e : entradas(excepciones)) {
    if (igual_sin_caso(e, "<local>")) {
      // "<local>" covers names without a dot; the colon test keeps IPv6 addresses out of it.
      if (anfitrion.find('.') == std::string_view::npos && anfitrion.find(':') == std::string_view::npos) return true;
      continue;
    }
    e = sin_esquema(e);
    if (casa_comodin(e, anfitrion)) return true;
  }
  return false;
}

Proxy proxy_manual(const ConfigProxyUsuario& c, std::string_view esquema, std::string_view anfitrion) {
  if (es_bucle_local(anfitrion) || exceptuado(c.excepciones, anfitrion)) return {};
  std::string servidor = proxy_de_lista(c.servidores, esquema);
  if (servidor.empty()) return {};
  return {ModoProxy::nombrado, std::move(servidor)};
}

Proxy proxy_configurado(const ConfigProxyUsuario& c, std::string_view esquema, std::string_view anfitrion) {
  if (es_bucle_local(anfitrion)) return {};
  // Automatic configuration goes before the manual settings, so neither the server list nor the
  // exceptions are consulted here when it is on.
  if (c.auto_detecta || !c.url_pac.empty()) return {ModoProxy::automatico, {}};
  return proxy_manual(c, esquema, anfitrion);
}

VersionesTls elige_tls(const std::function<bool(PideTls)>& acepta) {
  // Asks for the widest offer first and stops at the first one accepted; sin_tls12 means both were
  // turned down.
  if (acepta(PideTls::tls12_y_13)) return VersionesTls::tls12_y_13;
  if (acepta(PideTls::tls12)) return VersionesTls::tls12;
  return VersionesTls::sin_tls12;
}

std::string texto_fallo_tls(VersionesTls versiones, const std::string& texto) {
  if (versiones != VersionesTls::sin_tls12) return texto;
  return std::string(kTextoSinTls12) + " (" + texto + ")";
}

}  // namespace tvh
