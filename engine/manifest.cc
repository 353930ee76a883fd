#include "engine/manifest.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "app/ajustes.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/json.h"

namespace tvh {

Json baja_manifest(ClienteHttp& http, const std::string& url) {
  PeticionHttp p{url, {{"User-Agent", std::string(USER_AGENT)}, {"Cache-Control", "no-cache"}}, 15};
  std::string cuerpo;
  Json m;
  try {
    cuerpo = lee_todo(*http.get(p), kManifestMaximo);
  } catch (const Error& e) {
    if (std::string_view(e.what()).rfind("respuesta demasiado grande", 0) != 0) throw;
    throw Error(std::string("manifest no valido: ") + e.what());
  }
  try {
    m = lee_json(cuerpo);
  } catch (const std::exception& e) {
    throw Error(std::string("manifest no valido: ") + e.what());
  }
  if (!m.is_object()) throw Error("manifest no valido: no es un objeto JSON");
  return m;
}

fs::path ruta_segura(const fs::path& raiz, std::string_view rel) {
  std::string r(rel);
  for (char& c : r) {
    if (c == '\\') c = '/';
  }
  auto rechaza = [&]() -> Error { return Error("ruta no valida en el manifest: '" + std::string(rel) + "'"); };
  // The system ends a name at a byte 0: "x\0.old" would name x, and "\0" the
  // install folder itself.
  if (r.empty() || r.front() == '/' || r.find(':') != std::string::npos || r.find('\0') != std::string::npos) {
    throw rechaza();
  }
  std::vector<std::string_view> partes;
  std::string_view v = r;
  while (true) {
    std::size_t k = v.find('/');
    std::string_view c = v.substr(0, k);
    if (c == "..") throw rechaza();
    if (!c.empty() && c != ".") partes.push_back(c);
    if (k == std::string_view::npos) break;
    v.remove_prefix(k + 1);
  }
  // Nothing left ("." or "./") would name the install folder itself.
  if (partes.empty()) throw rechaza();
  fs::path p = raiz;
  for (std::string_view c : partes) p /= ruta_de_utf8(c);
  return p;
}

std::int64_t entero_de(const Json& objeto, const char* clave) {
  auto it = objeto.find(clave);
  if (it == objeto.end() || it->is_null()) throw Error(std::string("falta '") + clave + "' en el manifest");
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0) {
    return it->get<std::int64_t>();
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size() && s.front() != '-') return v;
  }
  throw Error(std::string("valor no valido para '") + clave + "' en el manifest: " + it->dump());
}

const std::string& texto_de(const Json& objeto, const char* clave) {
  auto it = objeto.find(clave);
  if (it == objeto.end() || !it->is_string()) throw Error(std::string("falta '") + clave + "' en el manifest");
  return it->get_ref<const std::string&>();
}

std::string texto_opcional(const Json& objeto, const char* clave) {
  if (!objeto.is_object()) return {};
  auto it = objeto.find(clave);
  if (it == objeto.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::int64_t trozo_de(const Json& manifest) {
  auto it = manifest.find("chunk");
  if (it == manifest.end() || it->is_null()) return TROZO_DEFECTO;
  std::int64_t c = entero_de(manifest, "chunk");
  return c == 0 ? TROZO_DEFECTO : c;
}

std::string codifica_ruta(std::string_view ruta) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(ruta.size());
  for (unsigned char c : ruta) {
    bool libre = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '.' || c == '-' || c == '~' || c == '/';
    if (libre) {
      s += static_cast<char>(c);
    } else {
      s += '%';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

namespace {

struct PartesUrl {
  std::string esquema, autoridad, ruta, consulta, fragmento;
  bool con_esquema = false, con_autoridad = false, con_consulta = false, con_fragmento = false;
};

PartesUrl parte(std::string_view u) {
  PartesUrl p;
  if (std::size_t h = u.find('#'); h != std::string_view::npos) {
    p.con_fragmento = true;
    p.fragmento = u.substr(h + 1);
    u = u.substr(0, h);
  }
  if (std::size_t q = u.find('?'); q != std::string_view::npos) {
    p.con_consulta = true;
    p.consulta = u.substr(q + 1);
    u = u.substr(0, q);
  }
  // A scheme is letters, digits, + - . before the first ':' and before any '/'.
  std::size_t dp = u.find(':');
  if (dp != std::string_view::npos && dp > 0 && u.substr(0, dp).find('/') == std::string_view::npos) {
    bool valido = std::isalpha(static_cast<unsigned char>(u[0])) != 0;
    for (char c : u.substr(0, dp)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') valido = false;
    }
    if (valido) {
      p.con_esquema = true;
      p.esquema = u.substr(0, dp);
      u = u.substr(dp + 1);
    }
  }
  if (u.substr(0, 2) == "//") {
    p.con_autoridad = true;
    u.remove_prefix(2);
    std::size_t b = u.find('/');
    p.autoridad = u.substr(0, b);
    u = b == std::string_view::npos ? std::string_view() : u.substr(b);
  }
  p.ruta = u;
  return p;
}

std::string quita_puntos(std::string entrada) {
  std::string salida;
  std::string_view in = entrada;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t k = salida.rfind('/');
      salida.erase(k == std::string::npos ? 0 : k);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t k = in.find('/', in.front() == '/' ? 1 : 0);
      salida += in.substr(0, k);
      in = k == std::string_view::npos ? std::string_view() : in.substr(k);
    }
  }
  return salida;
}

}  // namespace

std::string resuelve_url(std::string_view base, std::string_view referencia) {
  PartesUrl r = parte(referencia), b = parte(base), t;
  if (r.con_esquema) {
    t = r;
    t.ruta = quita_puntos(r.ruta);
  } else {
    t.esquema = b.esquema;
    t.con_esquema = b.con_esquema;
    if (r.con_autoridad) {
      t.con_autoridad = true;
      t.autoridad = r.autoridad;
      t.ruta = quita_puntos(r.ruta);
      t.con_consulta = r.con_consulta;
      t.consulta = r.consulta;
    } else {
      t.con_autoridad = b.con_autoridad;
      t.autoridad = b.autoridad;
      if (r.ruta.empty()) {
        t.ruta = b.ruta;
        t.con_consulta = r.con_consulta || b.con_consulta;
        t.consulta = r.con_consulta ? r.consulta : b.consulta;
      } else {
        if (r.ruta.front() == '/') {
          t.ruta = quita_puntos(r.ruta);
        } else {
          std::string unida;
          if (b.con_autoridad && b.ruta.empty()) {
            unida = "/" + r.ruta;
          } else {
            std::size_t k = b.ruta.rfind('/');
            unida = (k == std::string::npos ? std::string() : b.ruta.substr(0, k + 1)) + r.ruta;
          }
          t.ruta = quita_puntos(unida);
        }
        t.con_consulta = r.con_consulta;
        t.consulta = r.consulta;
      }
    }
    t.con_fragmento = r.con_fragmento;
    t.fragmento = r.fragmento;
  }
  std::string s;
  if (t.con_esquema) s += t.esquema + ":";
  if (t.con_autoridad) s += "//" + t.autoridad;
  s += t.ruta;
  if (t.con_consulta) s += "?" + t.consulta;
  if (t.con_fragmento) s += "#" + t.fragmento;
  return s;
}

}  // namespace tvh
