#include "engine/manifest.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "app/ajustes.h"
#include "platform/error.h"
#include "platform/ficheros.h"

namespace tvh {

namespace {

constexpr std::string_view kNoEnNombres = "<>:\"|?*";

bool es_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

char en_minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string en_minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = en_minuscula(c);
  return r;
}

bool acaba_en(std::string_view nombre, std::string_view fin) {
  return nombre.size() >= fin.size() && en_minusculas(nombre.substr(nombre.size() - fin.size())) == fin;
}

// Windows opens the device instead of the file in any folder, whatever the
// extension and with spaces before it ("con .txt").
bool es_dispositivo(std::string_view nombre) {
  std::string base = en_minusculas(nombre.substr(0, nombre.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  std::string_view b = base;
  if (b.substr(0, 3) != "com" && b.substr(0, 3) != "lpt") return false;
  std::string_view n = b.substr(3);
  return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\xC2\xB9" || n == "\xC2\xB2" || n == "\xC2\xB3";
}

// Windows drops a final dot or space, so "a." and "a" would be one file there; the
// suffixes are those of another entry's side files during its download.
bool nombre_valido(std::string_view nombre) {
  if (nombre.back() == '.' || nombre.back() == ' ') return false;
  if (es_dispositivo(nombre)) return false;
  for (std::string_view sufijo : {".part", ".part.json", ".tmp"}) {
    if (acaba_en(nombre, sufijo)) return false;
  }
  return true;
}

// A NUL or a line break inside the error would cut it short or split it in two.
std::string legible(std::string_view rel) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : rel) {
    if (es_control(c)) {
      s += "\\u00";
      s += kHex[c >> 4];
      s += kHex[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// The components of `rel` with `\` as a separator too, without empty ones and ".".
std::vector<std::string_view> componentes(std::string_view rel, std::string& almacen) {
  almacen.assign(rel);
  for (char& c : almacen) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> partes;
  std::string_view v = almacen;
  while (true) {
    std::size_t k = v.find('/');
    std::string_view c = v.substr(0, k);
    if (!c.empty() && c != ".") partes.push_back(c);
    if (k == std::string_view::npos) break;
    v.remove_prefix(k + 1);
  }
  return partes;
}

}  // namespace

fs::path ruta_segura(const fs::path& raiz, std::string_view rel) {
  auto rechaza = [&]() -> Error { return Error("ruta no valida en el manifest: '" + legible(rel) + "'"); };
  std::string r;
  std::vector<std::string_view> partes = componentes(rel, r);
  if (r.empty() || r.front() == '/') throw rechaza();
  for (unsigned char c : r) {
    if (es_control(c) || kNoEnNombres.find(static_cast<char>(c)) != std::string_view::npos) throw rechaza();
  }
  // Nothing left ("." or "./") would name the install folder itself; `.tvh` holds
  // the launcher's hash cache and version file.
  if (partes.empty() || en_minusculas(partes.front()) == ".tvh") throw rechaza();
  for (std::string_view c : partes) {
    if (c == ".." || !nombre_valido(c)) throw rechaza();
  }
  fs::path p = raiz;
  for (std::string_view c : partes) p /= ruta_de_utf8(c);
  return p;
}

std::string clave_de_ruta(std::string_view rel) {
  std::string almacen, clave;
  for (std::string_view c : componentes(rel, almacen)) {
    if (!clave.empty()) clave += '/';
    clave += en_minusculas(c);
  }
  return clave;
}

void RutasVistas::anota(const std::string& rel) {
  auto [it, nueva] = por_clave_.try_emplace(clave_de_ruta(rel), rel);
  if (!nueva) {
    throw Error("ruta repetida en el manifest: '" + legible(rel) + "' (ya está como '" + legible(it->second) + "')");
  }
}

const std::string* RutasVistas::busca(std::string_view rel) const {
  auto it = por_clave_.find(clave_de_ruta(rel));
  return it == por_clave_.end() ? nullptr : &it->second;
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
