// The rules that turn a manifest's paths into places in the install folder.
#include "engine/rutas.h"

#include <array>
#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "platform/ficheros.h"

namespace tvh {

namespace {

constexpr bool es_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Control characters and those Windows refuses in names, one lookup per byte.
constexpr std::array<bool, 256> kProhibidos = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = es_control(static_cast<unsigned char>(c));
  for (char c : std::string_view("<>:\"|?*")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

char en_minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `minusculas` is already in lower case. No copies: a check of a whole client
// runs this for every name of every entry.
bool igual_sin_mayusculas(std::string_view s, std::string_view minusculas) {
  if (s.size() != minusculas.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (en_minuscula(s[i]) != minusculas[i]) return false;
  }
  return true;
}

bool acaba_en(std::string_view nombre, std::string_view fin) {
  return nombre.size() >= fin.size() && igual_sin_mayusculas(nombre.substr(nombre.size() - fin.size()), fin);
}

// Windows opens the device instead of the file in any folder, whatever the
// extension and with spaces before it ("con .txt").
bool es_dispositivo(std::string_view nombre) {
  std::string_view base = nombre.substr(0, nombre.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view d : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (igual_sin_mayusculas(base, d)) return true;
  }
  if (base.size() < 4 || (!igual_sin_mayusculas(base.substr(0, 3), "com") &&
                          !igual_sin_mayusculas(base.substr(0, 3), "lpt"))) {
    return false;
  }
  std::string_view n = base.substr(3);
  return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\xC2\xB9" || n == "\xC2\xB2" || n == "\xC2\xB3";
}

// Windows drops a final dot or space, so "a." and "a" would be one file there; the
// suffixes are those of another entry's side files during its download.
bool nombre_valido(std::string_view nombre) {
  if (nombre.back() == '.' || nombre.back() == ' ') return false;
  return !es_dispositivo(nombre) && !es_nombre_auxiliar(nombre);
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

// Each component of `rel`, split at `/` and at `\`, without empty ones and ".".
template <class F>
void por_componentes(std::string_view rel, F&& f) {
  for (std::size_t i = 0; i <= rel.size();) {
    std::size_t fin = i;
    while (fin < rel.size() && rel[fin] != '/' && rel[fin] != '\\') ++fin;
    std::string_view c = rel.substr(i, fin - i);
    if (!c.empty() && c != ".") f(c);
    i = fin + 1;
  }
}

// The bytes of `letra` in UTF-8, one by one.
template <class F>
void en_utf8(char32_t letra, F&& f) {
  auto b = [&](std::uint32_t x) { f(static_cast<char>(x)); };
  if (letra < 0x80) {
    b(letra);
  } else if (letra < 0x800) {
    b(0xC0 | (letra >> 6)), b(0x80 | (letra & 0x3F));
  } else if (letra < 0x10000) {
    b(0xE0 | (letra >> 12)), b(0x80 | ((letra >> 6) & 0x3F)), b(0x80 | (letra & 0x3F));
  } else {
    b(0xF0 | (letra >> 18)), b(0x80 | ((letra >> 12) & 0x3F)), b(0x80 | ((letra >> 6) & 0x3F)),
        b(0x80 | (letra & 0x3F));
  }
}

// Each byte of the key of one component: every letter as the file system compares
// it when case does not count. ASCII, nearly every byte of a client's names, stays
// on the short path.
template <class F>
void por_clave_de_componente(std::string_view c, F&& f) {
  for (std::size_t i = 0; i < c.size();) {
    const auto b = static_cast<unsigned char>(c[i]);
    if (b < 0x80) {
      f(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b));
      ++i;
      continue;
    }
    // A well-formed sequence is decoded and mapped; anything else goes as it is.
    const std::size_t largo = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    char32_t letra = largo == 4 ? b & 0x07u : largo == 3 ? b & 0x0Fu : b & 0x1Fu;
    bool bien = largo > 1 && i + largo <= c.size();
    for (std::size_t k = 1; bien && k < largo; ++k) {
      const auto s = static_cast<unsigned char>(c[i + k]);
      bien = (s & 0xC0) == 0x80;
      letra = (letra << 6) | (s & 0x3Fu);
    }
    if (!bien) {
      f(static_cast<char>(b));
      ++i;
      continue;
    }
    en_utf8(mayuscula_de_nombre(letra), f);
    i += largo;
  }
}

// Each character of the key of `rel` (clave_de_ruta), in order, without building it.
template <class F>
void por_clave(std::string_view rel, F&& f) {
  bool primera = true;
  por_componentes(rel, [&](std::string_view c) {
    if (!primera) f('/');
    primera = false;
    por_clave_de_componente(c, f);
  });
}

constexpr std::uint64_t kFnvInicio = 14695981039346656037ULL;
constexpr std::uint64_t fnv(std::uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL; }
// FNV-1a over the key, then mixed so that the low bits index the table well.
constexpr std::uint64_t mezcla(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}
std::uint64_t huella_de(std::string_view rel) {
  std::uint64_t h = kFnvInicio;
  por_clave(rel, [&](char c) { h = fnv(h, c); });
  return mezcla(h);
}

// Whether two spellings name the same file: the same bytes nearly always.
bool mismas_claves(std::string_view a, std::string_view b) { return a == b || clave_de_ruta(a) == clave_de_ruta(b); }

// A name, once the longest side file of a download is added to it, must still fit
// the 255 units every file system the game lives on allows. Counted in UTF-8
// bytes, never fewer than Windows' UTF-16 units.
constexpr std::size_t kNombreMaximo = 255;
constexpr std::size_t kSufijoMasLargo = std::string_view(".part.json.tmp").size();

}  // namespace

bool es_nombre_auxiliar(std::string_view nombre) {
  for (std::string_view sufijo : {".part", ".part.json", ".tmp"}) {
    if (acaba_en(nombre, sufijo)) return true;
  }
  return false;
}

void ruta_relativa_segura(std::string_view rel, std::string& destino) {
  auto rechaza = [&]() -> Error { return Error("ruta no valida en el manifest: '" + legible(rel) + "'"); };
  destino.clear();
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') throw rechaza();
  for (unsigned char c : rel) {
    if (kProhibidos[c]) throw rechaza();
  }
  std::size_t ultimo = 0;
  por_componentes(rel, [&](std::string_view c) {
    // `.tvh` holds the launcher's hash cache and version file.
    if (c == ".." || !nombre_valido(c) || (destino.empty() && igual_sin_mayusculas(c, ".tvh"))) throw rechaza();
    if (c.size() > kNombreMaximo) throw rechaza();
    if (!destino.empty()) destino += '/';
    destino += c;
    ultimo = c.size();
  });
  // Nothing left ("." or "./") would name the install folder itself.
  if (destino.empty()) throw rechaza();
  if (ultimo + kSufijoMasLargo > kNombreMaximo) {
    throw Error("ruta no valida en el manifest: '" + legible(rel) + "' (nombre de más de " +
                std::to_string(kNombreMaximo - kSufijoMasLargo) + " bytes)");
  }
}

fs::path ruta_segura(const fs::path& raiz, std::string_view rel) {
  std::string relativa;
  ruta_relativa_segura(rel, relativa);
  return (raiz / ruta_de_utf8(relativa)).make_preferred();
}

std::string clave_de_ruta(std::string_view rel) {
  std::string clave;
  por_clave(rel, [&](char c) { clave += c; });
  return clave;
}

RutasVistas::RutasVistas(std::size_t previstas) {
  std::size_t n = 16;
  while (n < previstas * 2) n *= 2;
  casillas_.resize(n);
  carpetas_.resize(16);
  rutas_.reserve(previstas);
}

std::size_t RutasVistas::casilla_de(std::string_view rel, std::uint64_t huella) const {
  const std::size_t mascara = casillas_.size() - 1;
  const auto alta = static_cast<std::uint32_t>(huella >> 32);
  for (std::size_t i = huella & mascara;; i = (i + 1) & mascara) {
    const Casilla& c = casillas_[i];
    if (c.ruta == 0) return i;
    // Equal fingerprints are almost always the same key; the keys settle it.
    if (c.huella == alta && mismas_claves(rutas_[c.ruta - 1], rel)) return i;
  }
}

std::size_t RutasVistas::carpeta_de(std::string_view carpeta, std::uint64_t huella) const {
  const std::size_t mascara = carpetas_.size() - 1;
  const auto alta = static_cast<std::uint32_t>(huella >> 32);
  for (std::size_t i = huella & mascara;; i = (i + 1) & mascara) {
    const Carpeta& c = carpetas_[i];
    if (c.ruta == 0) return i;
    if (c.huella == alta && mismas_claves(rutas_[c.ruta - 1].substr(0, c.largo), carpeta)) return i;
  }
}

void RutasVistas::crece() {
  casillas_.assign(casillas_.size() * 2, Casilla{});
  for (std::size_t k = 0; k < rutas_.size(); ++k) {
    const std::uint64_t huella = huella_de(rutas_[k]);
    casillas_[casilla_de(rutas_[k], huella)] = Casilla{static_cast<std::uint32_t>(huella >> 32),
                                                        static_cast<std::uint32_t>(k + 1)};
  }
}

void RutasVistas::crece_carpetas() {
  std::vector<Carpeta> viejas(carpetas_.size() * 2);
  viejas.swap(carpetas_);
  for (const Carpeta& c : viejas) {
    if (c.ruta == 0) continue;
    const std::string_view nombre = rutas_[c.ruta - 1].substr(0, c.largo);
    carpetas_[carpeta_de(nombre, huella_de(nombre))] = c;
  }
}

std::optional<std::string> RutasVistas::anade(std::string_view rel, bool exige) {
  if ((rutas_.size() + 1) * 2 > casillas_.size()) crece();
  // The key's fingerprint and, at each separator, the fingerprint of the folder
  // named so far: one pass over the path for both.
  std::uint64_t h = kFnvInicio;
  // Deeper folders than this are not kept: no client nests so deep.
  std::array<std::pair<std::uint64_t, std::size_t>, 64> carpetas{};
  std::size_t n_carpetas = 0;
  std::size_t fin_anterior = 0;
  bool primera = true;
  por_componentes(rel, [&](std::string_view c) {
    if (!primera) {
      if (n_carpetas < carpetas.size()) carpetas[n_carpetas++] = {mezcla(h), fin_anterior};
      h = fnv(h, '/');
    }
    primera = false;
    por_clave_de_componente(c, [&](char x) { h = fnv(h, x); });
    fin_anterior = static_cast<std::size_t>(c.data() + c.size() - rel.data());
  });
  const std::uint64_t huella = mezcla(h);
  Casilla& c = casillas_[casilla_de(rel, huella)];
  if (c.ruta != 0) {
    return "ruta repetida en el manifest: '" + legible(rel) + "' (ya está como '" + legible(rutas_[c.ruta - 1]) +
           "')";
  }
  // A name that is a folder of another entry, or a folder that is another entry:
  // one of the two could never be installed.
  if (exige) {
    if (!carpetas_.empty()) {
      const Carpeta& ya = carpetas_[carpeta_de(rel, huella)];
      if (ya.ruta != 0) {
        return "ruta en conflicto en el manifest: '" + legible(rel) + "' es un archivo y '" +
               legible(rutas_[ya.ruta - 1]) + "' lo tiene por carpeta";
      }
    }
    for (std::size_t k = 0; k < n_carpetas; ++k) {
      const std::string_view carpeta = rel.substr(0, carpetas[k].second);
      const Casilla& f = casillas_[casilla_de(carpeta, carpetas[k].first)];
      if (f.ruta != 0) {
        return "ruta en conflicto en el manifest: '" + legible(rutas_[f.ruta - 1]) + "' es un archivo y '" +
               legible(rel) + "' lo tiene por carpeta";
      }
    }
  }
  rutas_.push_back(rel);
  const auto indice = static_cast<std::uint32_t>(rutas_.size());
  c = Casilla{static_cast<std::uint32_t>(huella >> 32), indice};
  for (std::size_t k = 0; k < n_carpetas; ++k) {
    if ((carpetas_usadas_ + 1) * 2 > carpetas_.size()) crece_carpetas();
    const std::string_view carpeta = rel.substr(0, carpetas[k].second);
    Carpeta& hueco = carpetas_[carpeta_de(carpeta, carpetas[k].first)];
    if (hueco.ruta != 0) continue;
    hueco = Carpeta{static_cast<std::uint32_t>(carpetas[k].first >> 32), indice,
                    static_cast<std::uint32_t>(carpetas[k].second)};
    ++carpetas_usadas_;
  }
  return std::nullopt;
}

void RutasVistas::anota(std::string_view rel) {
  if (std::optional<std::string> motivo = anade(rel, true)) throw Error(*motivo);
}

std::optional<std::string> RutasVistas::anota_o_motivo(std::string_view rel) { return anade(rel, true); }

bool RutasVistas::anota_si_nueva(std::string_view rel) { return !anade(rel, false); }

std::optional<std::string_view> RutasVistas::busca(std::string_view rel) const {
  const Casilla& c = casillas_[casilla_de(rel, huella_de(rel))];
  if (c.ruta == 0) return std::nullopt;
  return rutas_[c.ruta - 1];
}

bool RutasVistas::es_carpeta_de_alguna(std::string_view rel) const {
  return carpetas_[carpeta_de(rel, huella_de(rel))].ruta != 0;
}


}  // namespace tvh
