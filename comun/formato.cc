#include "comun/formato.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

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

}  // namespace tvh
