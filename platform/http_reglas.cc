#include "platform/http_reglas.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tvh {

namespace {

char baja(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool igual_sin_caso(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return baja(x) == baja(y); });
}

bool empieza_sin_caso(std::string_view s, std::string_view prefijo) {
  return s.size() >= prefijo.size() && igual_sin_caso(s.substr(0, prefijo.size()), prefijo);
}

// Entries of a Windows list: apart by ';', ',' or blanks, empty ones dropped.
std::vector<std::string_view> entradas(std::string_view lista) {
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
  if (anfitrion.size() > 1 && anfitrion.front() == '[' && anfitrion.back() == ']')
    anfitrion = anfitrion.substr(1, anfitrion.size() - 2);
  return igual_sin_caso(anfitrion, "localhost") || anfitrion == "::1" || anfitrion.starts_with("127.");
}

}  // namespace

bool baja_a_http(std::string_view origen, std::string_view destino) {
  return empieza_sin_caso(origen, "https://") && empieza_sin_caso(destino, "http://");
}

std::string proxy_de_lista(std::string_view lista, std::string_view esquema) {
  std::string_view general;
  for (std::string_view e : entradas(lista)) {
    std::size_t igual = e.find('=');
    if (igual == std::string_view::npos) {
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
  if (c.auto_detecta || !c.url_pac.empty()) return {ModoProxy::automatico, {}};
  return proxy_manual(c, esquema, anfitrion);
}

VersionesTls elige_tls(const std::function<bool(PideTls)>& acepta) {
  if (acepta(PideTls::tls12_y_13)) return VersionesTls::tls12_y_13;
  if (acepta(PideTls::tls12)) return VersionesTls::tls12;
  return VersionesTls::sin_tls12;
}

std::string texto_fallo_tls(VersionesTls versiones, const std::string& texto) {
  if (versiones != VersionesTls::sin_tls12) return texto;
  return std::string(kTextoSinTls12) + " (" + texto + ")";
}

}  // namespace tvh
