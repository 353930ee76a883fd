/*
 * Rules on plain text, with no system calls and no state kept between calls. For a redirect, the
 * client first makes the Location absolute with resuelve_destino, then gives the result to
 * baja_a_http, which looks only at how both addresses begin. For a proxy, proxy_configurado
 * settles loopback and automatic mode and leaves the rest to proxy_manual, which tries the
 * exceptions before the server list. The TLS choice goes through a callback, and its result later
 * shapes the failure text.
 */
#include "platform/http_reglas.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tvh {

namespace {

// std::tolower is undefined for negative values other than EOF, and a char outside ASCII may be
// negative, hence the unsigned char.
char baja(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool igual_sin_caso(std::string_view a, std::string_view b) {
  // Sizes go first: std::equal walks b for the length of a and would run past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return baja(x) == baja(y); });
}

bool empieza_sin_caso(std::string_view s, std::string_view prefijo) {
  return s.size() >= prefijo.size() && igual_sin_caso(s.substr(0, prefijo.size()), prefijo);
}

// Entries of a Windows list: apart by ';', ',' or blanks, empty ones dropped.
std::vector<std::string_view> entradas(std::string_view lista) {
  // The pieces are views into `lista`, which must outlive them.
  std::vector<std::string_view> r;
  std::size_t i = 0;
  while (i < lista.size()) {
    std::size_t j = lista.find_first_of("; \t,\r\n", i);
    if (j == std::string_view::npos) j = lista.size();
    if (j > i) r.push_back(lista.substr(i, j - i));
    i = j + 1;
  }
  return r;
}

// '*' stands for any run of characters; everything else matches itself, case aside.
bool casa_comodin(std::string_view patron, std::string_view texto) {
  // `estrella` is the last '*' seen and `desde` where its run ends. On a mismatch that run grows
  // by one character and matching resumes after the star: "*ab" on "aab" fails at the second 'a',
  // retries from there and matches.
  std::size_t p = 0, t = 0, estrella = std::string_view::npos, desde = 0;
  while (t < texto.size()) {
    if (p < patron.size() && patron[p] == '*') {
      estrella = p++;
      desde = t;
    } else if (p < patron.size() && baja(patron[p]) == baja(texto[t])) {
      ++p;
      ++t;
    } else if (estrella != std::string_view::npos) {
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
  // An IPv6 host may come bracketed, "[::1]"; the size test keeps front() off an empty name.
  if (anfitrion.size() > 1 && anfitrion.front() == '[' && anfitrion.back() == ']')
    anfitrion = anfitrion.substr(1, anfitrion.size() - 2);
  return igual_sin_caso(anfitrion, "localhost") || anfitrion == "::1" || anfitrion.starts_with("127.");
}

// Views into the parsed address. The flags tell an absent part from an empty one: "/a?" has a
// query, "/a" has none.
struct Partes {
  std::string_view esquema, autoridad, ruta, consulta;
  bool con_esquema = false, con_autoridad = false, con_consulta = false;
};

Partes parte(std::string_view u) {
  Partes p;
  // The fragment goes first, so that a ':' or '?' inside it is not taken for a delimiter.
  if (std::size_t h = u.find('#'); h != std::string_view::npos) u = u.substr(0, h);
  std::size_t dos = u.find(':');
  // A colon after '/' or '?' belongs to the path or query: "a/b:c" has no scheme.
  if (dos != std::string_view::npos && dos > 0 && std::isalpha(static_cast<unsigned char>(u[0])) &&
      u.substr(0, dos).find_first_of("/?") == std::string_view::npos) {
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
      // ".." takes back the last segment written; with none left the output stays empty, so
      // "/../a" gives "/a". "/a/b/../c" gives "/a/c".
      std::size_t k = salida.rfind('/');
      salida.erase(k == std::string::npos ? 0 : k);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t k = in.find('/', in[0] == '/' ? 1 : 0);
      if (k == std::string::npos) k = in.size();
      salida += in.substr(0, k);
      in.erase(0, k);
    }
  }
  return salida;
}

}  // namespace

std::string resuelve_destino(std::string_view base, std::string_view referencia) {
  const Partes b = parte(base), r = parte(referencia);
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
      // An empty path means the same document: "?y" replaces only the query, and an empty
      // reference keeps the base's.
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
          // The base's last segment is dropped: "/a/b" with "../c" joins as "/a/../c" and ends as
          // "/c".
          std::size_t k = b.ruta.rfind('/');
          std::string unida = k == std::string_view::npos ? std::string() : std::string(b.ruta.substr(0, k + 1));
          ruta = quita_puntos(unida + std::string(r.ruta));
        }
        con_consulta = r.con_consulta;
        consulta = r.consulta;
      }
    }
  }
  std::string u = esquema + ":";
  if (con_autoridad) u += "//" + autoridad;
  u += ruta;
  if (con_consulta) u += "?" + consulta;
  return u;
}

bool baja_a_http(std::string_view origen, std::string_view destino) {
  // Case is ignored because resuelve_destino keeps the scheme as the Location wrote it.
  return empieza_sin_caso(origen, "https://") && empieza_sin_caso(destino, "http://");
}

std::string proxy_de_lista(std::string_view lista, std::string_view esquema) {
  std::string_view general;
  for (std::string_view e : entradas(lista)) {
    std::size_t igual = e.find('=');
    if (igual == std::string_view::npos) {
      // Only remembered, as a later entry for the scheme wins: "p:80;https=q:81" gives q:81 for
      // https and p:80 for http.
      if (general.empty()) general = sin_esquema(e);
    } else if (igual_sin_caso(e.substr(0, igual), esquema)) {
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
      // The colon test keeps IPv6 addresses, which have no dots either, from counting as local
      // names.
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
  // Tested before automatic mode, so loopback never waits for a script or detection.
  if (es_bucle_local(anfitrion)) return {};
  if (c.auto_detecta || !c.url_pac.empty()) return {ModoProxy::automatico, {}};
  return proxy_manual(c, esquema, anfitrion);
}

VersionesTls elige_tls(const std::function<bool(PideTls)>& acepta) {
  // `acepta` applies what it is asked, so the order matters: the first success ends the search and
  // stays in force.
  if (acepta(PideTls::tls12_y_13)) return VersionesTls::tls12_y_13;
  if (acepta(PideTls::tls12)) return VersionesTls::tls12;
  return VersionesTls::sin_tls12;
}

std::string texto_fallo_tls(VersionesTls versiones, const std::string& texto) {
  if (versiones != VersionesTls::sin_tls12) return texto;
  return std::string(kTextoSinTls12) + " (" + texto + ")";
}

}  // namespace tvh
