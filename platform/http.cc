// What every HTTP backend shares.
#include "platform/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "platform/error.h"

namespace tvh {

namespace {

// Gives the shortest text that reads back as the same number: 60.0 becomes "60" and 0.5 becomes
// "0.5". to_chars writes no terminator, hence the end pointer.
std::string segundos(double s) {
  char num[32];
  auto fin = std::to_chars(num, num + sizeof num, s).ptr;
  return std::string(num, fin);
}

// Bytes counted over windows of waiting time.
struct Ventana {
  std::chrono::duration<double> largo;
  std::chrono::duration<double> esperado{};
  double recibido = 0;
};

// Only the time spent inside the backend's reads counts: a caller that is slow to
// come back for more (hashing, a busy disk) is not the server's fault.
class RespuestaVigilada final : public RespuestaHttp {
 public:
  // Copies the limits out of `p`, which need not outlive the response.
  RespuestaVigilada(std::unique_ptr<RespuestaHttp> r, const PeticionHttp& p)
      : r_(std::move(r)),
        parada_{std::chrono::duration<double>(p.ventana_lenta)},
        caudal_{std::chrono::duration<double>(p.ventana_caudal)},
        caudal_minimo_(p.caudal_minimo) {}

  int estado() const override { return r_->estado(); }
  std::string cabecera(std::string_view nombre) const override { return r_->cabecera(nombre); }

  std::size_t lee(void* destino, std::size_t n) override {
    auto antes = std::chrono::steady_clock::now();
    std::size_t leido = r_->lee(destino, n);
    const auto espera = std::chrono::steady_clock::now() - antes;
    // The end of the body (or `n` of 0) is passed on before any limit is looked at.
    if (leido == 0) return 0;
    // Both windows count the same read, but each is judged and restarted on its own, once its
    // length in waiting time has built up.
    for (Ventana* v : {&parada_, &caudal_}) {
      v->esperado += espera;
      v->recibido += static_cast<double>(leido);
    }
    if (parada_.esperado >= parada_.largo) {
      if (parada_.recibido < kMinimoEnVentana) {
        throw Error("conexión casi detenida: menos de 1 KiB en " + segundos(parada_.largo.count()) + " s");
      }
      parada_.esperado = {};
      parada_.recibido = 0;
    }
    if (caudal_.esperado >= caudal_.largo) {
      // Measured against the time really waited, since one read can overrun the window: at 4096
      // bytes a second, 310 s call for 1,269,760 bytes, not the 1,228,800 of 300 s.
      if (caudal_.recibido < caudal_minimo_ * caudal_.esperado.count()) {
        throw Error("conexión demasiado lenta: menos de " + segundos(caudal_minimo_ / 1024) + " KiB/s durante " +
                    segundos(caudal_.largo.count()) + " s");
      }
      caudal_.esperado = {};
      caudal_.recibido = 0;
    }
    return leido;
  }

 private:
  std::unique_ptr<RespuestaHttp> r_;
  Ventana parada_;
  Ventana caudal_;
  double caudal_minimo_;
};

}  // namespace

// The wait for the headers is not counted: the windows see only the reads made through the
// wrapper.
std::unique_ptr<RespuestaHttp> vigila_lentitud(std::unique_ptr<RespuestaHttp> r, const PeticionHttp& peticion) {
  return std::make_unique<RespuestaVigilada>(std::move(r), peticion);
}

namespace {

bool es_digito(char c) { return c >= '0' && c <= '9'; }

std::optional<int> numero(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number that fits an int: "", "12a" and "99999999999" give none.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t dias_desde_1970(std::int64_t a, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  a -= m <= 2;
  // Rounds down for negative years too, where plain division would round towards zero.
  const std::int64_t era = (a >= 0 ? a : a - 399) / 400;
  const std::int64_t ano_era = a - era * 400;
  const std::int64_t dia_ano = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t dia_era = ano_era * 365 + ano_era / 4 - ano_era / 100 + dia_ano;
  // 400 years have 146097 days, and 719468 days go from 0000-03-01 to 1970-01-01. For 1994-11-06
  // the era is 4, the year in it 394 and the day 250, so 584388 + 144155 - 719468 = 9075.
  return era * 146097 + dia_era - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994": the weekday is ignored, the first number is the
// day and the second the year.
std::optional<double> fecha_http(std::string_view v) {
  static constexpr std::array<std::string_view, 12> kMeses = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  int mes = 0, dia = -1, ano = -1, h = -1, mi = -1, se = -1;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] == ' ' || v[i] == ',' || v[i] == '-' || v[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < v.size() && v[j] != ' ' && v[j] != ',' && v[j] != '-' && v[j] != '\t') ++j;
    std::string_view t = v.substr(i, j - i);
    i = j;
    // Tested before the digits, because a time starts with a digit too and would be taken for the
    // day or the year.
    if (t.find(':') != std::string_view::npos) {
      if (t.size() != 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
      auto a = numero(t.substr(0, 2)), b = numero(t.substr(3, 2)), c = numero(t.substr(6, 2));
      // A second of 60 is let through for leap seconds.
      if (!a || !b || !c || *a > 23 || *b > 59 || *c > 60) return std::nullopt;
      h = *a;
      mi = *b;
      se = *c;
    } else if (es_digito(t.front())) {
      auto n = numero(t);
      if (!n) return std::nullopt;
      if (dia < 0) {
        if (t.size() > 2 || *n < 1 || *n > 31) return std::nullopt;
        dia = *n;
      } else if (ano < 0) {
        if (t.size() == 2) {
          // 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
          ano = *n < 70 ? 2000 + *n : 1900 + *n;
        } else if (t.size() == 4) {
          ano = *n;
        } else {
          return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    } else if (t.size() == 3) {
      std::string baja(t);
      for (char& c : baja) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      for (std::size_t k = 0; k < kMeses.size(); ++k) {
        if (baja == kMeses[k]) mes = static_cast<int>(k) + 1;
      }
      // Otherwise a weekday's short name or "GMT".
    }
  }
  // `mi` and `se` are set together with `h`, so testing `h` covers the three.
  if (mes == 0 || dia < 0 || ano < 0 || h < 0) return std::nullopt;
  return static_cast<double>(dias_desde_1970(ano, mes, dia) * 86400 + h * 3600 + mi * 60 + se);
}

}  // namespace

std::optional<double> segundos_retry_after(std::string_view valor, double ahora) {
  while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.remove_prefix(1);
  while (!valor.empty() && (valor.back() == ' ' || valor.back() == '\t')) valor.remove_suffix(1);
  // Must come before the digit scan: an empty value would pass it, and `numero` would have no
  // result to dereference.
  if (valor.empty()) return std::nullopt;
  bool solo_digitos = true;
  for (char c : valor) solo_digitos = solo_digitos && es_digito(c);
  if (solo_digitos) {
    // Any count past a day is as good as a day: callers cap it far below.
    if (valor.size() > 6) return 86400.0;
    // One to six digits always fit an int, so `numero` has a value here.
    return static_cast<double>(*numero(valor));
  }
  std::optional<double> fecha = fecha_http(valor);
  if (!fecha) return std::nullopt;
  return std::max(0.0, *fecha - ahora);
}

std::string url_sin_credenciales(std::string_view url) {
  const std::size_t esquema = url.find("://");
  const std::size_t desde = esquema == std::string_view::npos ? (url.starts_with("//") ? 2 : 0) : esquema + 3;
  if (desde == 0) return std::string(url);
  const std::size_t fin = std::min(url.find_first_of("/?#", desde), url.size());
  const std::size_t arroba = url.substr(desde, fin - desde).rfind('@');
  if (arroba == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, desde)) + std::string(url.substr(desde + arroba + 1));
}

std::string lee_todo(RespuestaHttp& r, std::size_t maximo, const std::function<void(std::size_t)>& leidos) {
  std::string cuerpo;
  // The length announced, when it is one the caller takes: the body then lands
  // in one block instead of doubling into one of up to twice its size.
  const std::string largo = r.cabecera("Content-Length");
  std::size_t anunciado = 0;
  if (const auto [fin, ec] = std::from_chars(largo.data(), largo.data() + largo.size(), anunciado);
      ec == std::errc() && fin == largo.data() + largo.size() && anunciado <= maximo) {
    cuerpo.reserve(anunciado);
  }
  char buf[65536];
  for (std::size_t n; (n = r.lee(buf, sizeof buf)) > 0;) {
    if (cuerpo.size() + n > maximo) {
      throw Error("respuesta demasiado grande (más de " + texto_limite(maximo) + ")", Causa::demasiado_grande);
    }
    cuerpo.append(buf, n);
    if (leidos) leidos(cuerpo.size());
  }
  return cuerpo;
}

}  // namespace tvh
