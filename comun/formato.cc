#include "comun/formato.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tvh {

namespace {

// Fixed notation through to_chars, which rounds the exact binary value half to
// even on every platform (printf does not on Windows).
std::string fijo(double v, int decimales) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimales);
  return std::string(buf, r.ptr);
}

std::string entero(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string bonito(double n) {
  struct Unidad {
    const char* nombre;
    double divisor;
  };
  static constexpr Unidad kUnidades[] = {{"GB", 1e9}, {"MB", 1e6}, {"KB", 1e3}};
  for (const Unidad& u : kUnidades) {
    if (n >= u.divisor) {
      std::string s = fijo(n / u.divisor, 1) + " " + u.nombre;
      s[s.find('.')] = ',';
      return s;
    }
  }
  return entero(static_cast<std::int64_t>(std::trunc(n))) + " B";
}

std::string tiempo(double segundos) {
  auto s = static_cast<std::int64_t>(std::trunc(segundos));
  if (s >= 3600) {
    std::int64_t min = s % 3600 / 60;
    return entero(s / 3600) + " h " + (min < 10 ? "0" : "") + entero(min) + " min";
  }
  if (s >= 60) return entero(s / 60) + " min";
  return entero(s) + " s";
}

std::string texto_verificados(double hecho, double total, double segundos) {
  return "Verificados " + bonito(hecho) + " de " + bonito(total) + " · " + bonito(hecho / std::max(0.1, segundos)) +
         "/s";
}

std::string texto_descargados(double hecho, double total, double velocidad) {
  std::string t = bonito(hecho) + " de " + bonito(total) + " · " + bonito(velocidad) + "/s";
  const double resto = velocidad > 1 ? (total - hecho) / velocidad : 0;
  if (resto != 0) t += " · quedan " + tiempo(resto);
  return t;
}

std::string texto_limite_descarga(std::int64_t kib) {
  if (kib <= 0) return "sin límite";
  return bonito(static_cast<double>(kib) * 1024) + "/s";
}

std::string primeros(const std::string& t, std::size_t n) {
  std::size_t i = 0, vistos = 0;
  while (i < t.size() && vistos < n) {
    auto c = static_cast<unsigned char>(t[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++vistos;
  }
  return t.substr(0, std::min(i, t.size()));
}

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

namespace {

constexpr std::string_view kElipsis = "\xE2\x80\xA6";  // …

std::size_t puntos_de_codigo(std::string_view t) {
  std::size_t n = 0;
  for (unsigned char c : t) n += (c & 0xC0) != 0x80;
  return n;
}

// `n` code points of `t` from code point `desde`.
std::string trozo(const std::string& t, std::size_t desde, std::size_t n) {
  const std::size_t a = primeros(t, desde).size();
  return primeros(t.substr(a), n);
}

// The longest start of `t` that fits followed by "…"; "…" alone when none does.
std::string corta_al_final(const std::string& t, const Cabe& cabe) {
  std::size_t bajo = 0, alto = puntos_de_codigo(t);
  while (bajo < alto) {
    const std::size_t medio = (bajo + alto + 1) / 2;
    if (cabe(primeros(t, medio) + std::string(kElipsis))) {
      bajo = medio;
    } else {
      alto = medio - 1;
    }
  }
  return primeros(t, bajo) + std::string(kElipsis);
}

bool parentesis_cerrados(std::string_view t) {
  int abiertos = 0;
  for (char c : t) abiertos += c == '(' ? 1 : c == ')' ? -1 : 0;
  return abiertos == 0;
}

}  // namespace

std::string sin_ruta(const std::string& t) {
  const std::size_t a = t.find('\'');
  if (a == std::string::npos) return t;
  const std::size_t b = t.find("': ", a + 1);
  if (b == std::string::npos || b + 3 >= t.size()) return t;
  std::string_view delante(t.data(), a);
  // Inside a parenthesis the path belongs to a nested cause.
  if (!parentesis_cerrados(delante)) return t;
  // What the line is about ("No se pudo escribir Config.wtf: ") stays in front.
  const std::size_t k = delante.rfind(": ");
  return (k == std::string_view::npos ? std::string() : std::string(delante.substr(0, k + 2))) + t.substr(b + 3);
}

std::string causa_primero(const std::string& t) {
  const std::size_t a = t.find('\'');
  if (a == std::string::npos) return t;
  const std::size_t b = t.find("': ", a + 1);
  if (b == std::string::npos || b + 3 >= t.size()) return t;
  std::string_view delante(t.data(), a);
  while (!delante.empty() && delante.back() == ' ') delante.remove_suffix(1);
  // Inside a parenthesis the path belongs to a nested cause, which moves with it.
  if (!parentesis_cerrados(delante)) return t;
  // What the line is about ("No se pudo escribir Config.wtf: ") stays in front.
  const std::size_t k = delante.rfind(": ");
  const std::string_view contexto = k == std::string_view::npos ? std::string_view() : delante.substr(0, k + 2);
  const std::string_view accion = delante.substr(contexto.size());
  std::string r = std::string(contexto) + t.substr(b + 3) + " \xE2\x80\x94 ";  // —
  if (!accion.empty()) r += std::string(accion) + " ";
  return r + t.substr(a, b + 1 - a);
}

std::string acorta_ruta(const std::string& ruta, const Cabe& cabe) {
  if (cabe(ruta)) return ruta;
  const char sep = ruta.find('\\') != std::string::npos ? '\\' : '/';
  std::vector<std::string> partes;
  for (std::size_t i = 0;;) {
    const std::size_t j = ruta.find(sep, i);
    partes.push_back(ruta.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  const std::size_t n = partes.size();
  auto une = [&](std::size_t desde, std::size_t hasta) {
    std::string r;
    for (std::size_t k = desde; k < hasta; ++k) {
      if (k > desde) r += sep;
      r += partes[k];
    }
    return r;
  };
  const std::string s(1, sep), medio = s + std::string(kElipsis) + s;
  // The drive and the first folder say where it all is, the folders nearest the
  // file what it is: the first folder goes only when nothing fits beside it.
  std::string menor = ruta;
  for (std::size_t cabeza : {std::size_t{2}, std::size_t{1}}) {
    for (std::size_t cola = n > cabeza + 1 ? n - cabeza - 1 : 0; cola >= 1; --cola) {
      const std::string c = une(0, cabeza) + medio + une(n - cola, n);
      if (cabe(c)) return c;
      menor = c;
    }
  }
  // The file's own name loses its middle, keeping its end (the extension).
  const std::string delante = n >= 3 ? partes[0] + medio : n == 2 ? partes[0] + s : std::string();
  const std::string& nombre = partes.back();
  const std::size_t largo = puntos_de_codigo(nombre);
  for (std::size_t quedan = largo; quedan-- > 2;) {
    const std::size_t fin = (quedan + 1) / 2, inicio = quedan - fin;
    const std::string c = delante + primeros(nombre, inicio) + std::string(kElipsis) + trozo(nombre, largo - fin, fin);
    if (cabe(c)) return c;
    menor = c;
  }
  return menor;
}

std::string ajusta_linea(const std::string& t, const Cabe& cabe) {
  if (cabe(t)) return t;
  const std::string r = causa_primero(t);
  if (cabe(r)) return r;
  // The path in quotes loses its middle while the rest of the line stays.
  const std::size_t a = r.find('\'');
  const std::size_t b = a == std::string::npos ? std::string::npos : r.find('\'', a + 1);
  std::string mejor = r;
  if (b != std::string::npos) {
    const std::string antes = r.substr(0, a + 1), despues = r.substr(b);
    mejor = antes +
            acorta_ruta(r.substr(a + 1, b - a - 1), [&](const std::string& c) { return cabe(antes + c + despues); }) +
            despues;
    if (cabe(mejor)) return mejor;
  }
  return corta_al_final(mejor, cabe);
}

}  // namespace tvh
