// Where files come from: base_url and mirrors, taken in turn, failures rested.
#include "engine/fuentes.h"

#include <algorithm>
#include <cmath>

namespace tvh {

namespace {

constexpr double kDescansoPrimero = 30;
constexpr double kDescansoMaximo = 300;
// More stores than this add nothing but requests to dead ones.
constexpr std::size_t kFuentesMaximas = 16;

bool es_http(const std::string& u) { return u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0; }

std::string con_barra(std::string b) {
  if (b.empty() || b.back() != '/') b += '/';
  return b;
}

}  // namespace

std::vector<std::string> bases_de(const Manifest& m, const std::string& manifest_url, const FuncionLog& log) {
  std::vector<std::string> bases{con_barra(resuelve_url(manifest_url, m.texto("base_url")))};
  auto it = m.documento().find("mirrors");
  if (it == m.documento().end() || it->is_null()) return bases;
  auto avisa = [&](const std::string& que) {
    if (log) log("mirrors: " + que + "; se pasa por alto");
  };
  if (!it->is_array()) {
    avisa("no es una lista");
    return bases;
  }
  for (const Json& espejo : *it) {
    if (!espejo.is_string()) {
      avisa("un elemento no es un texto");
      continue;
    }
    const std::string b = con_barra(resuelve_url(manifest_url, espejo.get<std::string>()));
    if (!es_http(b)) {
      avisa("'" + url_sin_credenciales(espejo.get<std::string>()) + "' no es una dirección http(s)");
    } else if (std::find(bases.begin(), bases.end(), b) != bases.end()) {
      avisa("'" + url_sin_credenciales(b) + "' repetida");
    } else if (bases.size() == kFuentesMaximas) {
      avisa("más de " + std::to_string(kFuentesMaximas - 1) + " espejos");
      break;
    } else {
      bases.push_back(b);
    }
  }
  return bases;
}

Fuentes::Fuentes(std::vector<std::string> bases, Reloj& reloj)
    : bases_(std::move(bases)), reloj_(reloj), estados_(bases_.size()) {}

std::size_t Fuentes::elige() {
  const double ahora = reloj_.ahora();
  std::lock_guard<std::mutex> g(m_);
  const std::size_t n = bases_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (turno_ + k) % n;
    if (estados_[i].descansa_hasta <= ahora) {
      turno_ = i + 1;
      return i;
    }
  }
  std::size_t mejor = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (estados_[i].descansa_hasta < estados_[mejor].descansa_hasta) mejor = i;
  }
  return mejor;
}

void Fuentes::falla(std::size_t i) {
  const double ahora = reloj_.ahora();
  std::lock_guard<std::mutex> g(m_);
  Estado& e = estados_.at(i);
  const double descanso = std::min(kDescansoMaximo, std::ldexp(kDescansoPrimero, std::min(e.fallos_seguidos, 10)));
  ++e.fallos_seguidos;
  e.descansa_hasta = ahora + descanso;
}

void Fuentes::responde(std::size_t i) {
  std::lock_guard<std::mutex> g(m_);
  estados_.at(i).fallos_seguidos = 0;
}

bool Fuentes::otra_disponible(std::size_t i) const {
  const double ahora = reloj_.ahora();
  std::lock_guard<std::mutex> g(m_);
  for (std::size_t k = 0; k < estados_.size(); ++k) {
    if (k != i && estados_[k].descansa_hasta <= ahora) return true;
  }
  return false;
}

bool Fuentes::en_todas(const Entrada& e) const {
  return e.url.empty() || e.url.starts_with(bases_[0]);
}

std::string Fuentes::url(std::size_t i, const Entrada& e) const {
  const std::string& b = bases_.at(i);
  // Only an absolute http(s) address of its own is kept when the manifest is read.
  if (e.url.empty()) return b + codifica_ruta(e.ruta);
  if (i == 0 || !en_todas(e)) return std::string(e.url);
  return b + std::string(e.url.substr(bases_[0].size()));
}

}  // namespace tvh
