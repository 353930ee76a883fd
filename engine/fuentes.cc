// Where files come from: base_url and mirrors, the fast ones taken in turn,
// failures rested.
#include "engine/fuentes.h"

#include <algorithm>
#include <cmath>

namespace tvh {

namespace {

constexpr double kDescansoPrimero = 30;
constexpr double kDescansoMaximo = 300;
// A store's speed is what its last seconds showed: what it delivered this long
// ago weighs a third as much.
constexpr double kOlvido = 10;
// A measure older than this tells nothing any more: the store is tried again.
constexpr double kReciente = 60;
// Stores this close to the best share the work.
constexpr double kParecida = 0.5;
// A request moves only for much less time elsewhere: the bytes it has brought
// stay, but a new request costs an answer's wait and a slow start.
constexpr double kVeces = 2;
constexpr double kAhorroMinimo = 3;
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

// estados_ takes its size from bases_, which works because bases_ is declared, and so built,
// first.
Fuentes::Fuentes(std::vector<std::string> bases, Reloj& reloj)
    : bases_(std::move(bases)), reloj_(reloj), estados_(bases_.size()) {}

bool Fuentes::reciente(const Estado& e, double ahora) const {
  return e.medido_en >= 0 && ahora - e.medido_en < kReciente;
}

double Fuentes::caudal_de(const Estado& e) {
  if (e.medido_en < 0 || e.bytes <= 0) return 0;
  // Bytes that came with no time spent waiting came as fast as anything can.
  return e.segundos > 0 ? e.bytes / e.segundos : 1e15;
}

std::size_t Fuentes::elige() {
  const double ahora = reloj_.ahora();
  std::lock_guard<std::mutex> g(m_);
  const std::size_t n = bases_.size();
  double mejor = 0;
  for (const Estado& e : estados_) {
    if (e.descansa_hasta <= ahora && reciente(e, ahora)) mejor = std::max(mejor, caudal_de(e));
  }
  auto toma = [&](std::size_t i) {
    turno_ = i + 1;
    ++estados_[i].activas;
    return i;
  };
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (turno_ + k) % n;
    const Estado& e = estados_[i];
    if (e.descansa_hasta > ahora) continue;
    if (reciente(e, ahora) ? caudal_de(e) >= mejor * kParecida : e.activas == 0) return toma(i);
  }
  // Every store that is not resting is being tried for the first time.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (turno_ + k) % n;
    if (estados_[i].descansa_hasta <= ahora) return toma(i);
  }
  std::size_t primero = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (estados_[i].descansa_hasta < estados_[primero].descansa_hasta) primero = i;
  }
  return toma(primero);
}

void Fuentes::suelta(std::size_t i) {
  std::lock_guard<std::mutex> g(m_);
  Estado& e = estados_.at(i);
  if (e.activas > 0) --e.activas;
}

void Fuentes::pasa(std::size_t de, std::size_t a) {
  std::lock_guard<std::mutex> g(m_);
  Estado& e = estados_.at(de);
  if (e.activas > 0) --e.activas;
  ++estados_.at(a).activas;
}

void Fuentes::mide(std::size_t i, std::int64_t bytes, double segundos) {
  const double ahora = reloj_.ahora();
  std::lock_guard<std::mutex> g(m_);
  Estado& e = estados_.at(i);
  const double peso = e.medido_en < 0 ? 0 : std::exp(-std::max(0.0, ahora - e.medido_en) / kOlvido);
  e.bytes = e.bytes * peso + static_cast<double>(std::max<std::int64_t>(bytes, 0));
  e.segundos = e.segundos * peso + std::max(segundos, 0.0);
  e.medido_en = ahora;
}

void Fuentes::contesta(std::size_t i, double segundos) {
  std::lock_guard<std::mutex> g(m_);
  Estado& e = estados_.at(i);
  e.contesta_en = e.contesta_en <= 0 ? segundos : 0.7 * e.contesta_en + 0.3 * std::max(segundos, 0.0);
}

double Fuentes::caudal(std::size_t i) const {
  std::lock_guard<std::mutex> g(m_);
  return caudal_de(estados_.at(i));
}

std::optional<std::size_t> Fuentes::mejor_que(std::size_t i, std::int64_t resto, double caudal) const {
  if (resto <= 0) return std::nullopt;
  const double ahora = reloj_.ahora();
  std::lock_guard<std::mutex> g(m_);
  const double aqui = static_cast<double>(resto) / std::max(caudal, 1.0);
  std::optional<std::size_t> mejor;
  double menos = 0;
  for (std::size_t j = 0; j < estados_.size(); ++j) {
    const Estado& e = estados_[j];
    const double c = caudal_de(e);
    if (j == i || e.descansa_hasta > ahora || !reciente(e, ahora) || c <= 0) continue;
    const double alli = e.contesta_en + static_cast<double>(resto) / c;
    if (!mejor || alli < menos) {
      mejor = j;
      menos = alli;
    }
  }
  if (mejor && aqui > kVeces * menos + kAhorroMinimo) return mejor;
  return std::nullopt;
}

void Fuentes::falla(std::size_t i) {
  const double ahora = reloj_.ahora();
  std::lock_guard<std::mutex> g(m_);
  Estado& e = estados_.at(i);
  // Uses the count before this failure: 30, 60, 120, 240, then 300 because 480 is capped. Limiting
  // the exponent to 10 keeps the power small however long the run.
  const double descanso = std::min(kDescansoMaximo, std::ldexp(kDescansoPrimero, std::min(e.fallos_seguidos, 10)));
  ++e.fallos_seguidos;
  e.descansa_hasta = ahora + descanso;
}

void Fuentes::responde(std::size_t i) {
  std::lock_guard<std::mutex> g(m_);
  // A rest already running is left in force; just the doubling starts over.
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
  if (por_trozos(e)) return e.url_trozos.starts_with(bases_[0]);
  return e.url.empty() || e.url.starts_with(bases_[0]);
}

std::string Fuentes::url_trozo(std::size_t i, const Entrada& e, std::size_t k) const {
  const std::string md5 = e.trozos[k].hex();
  std::string carpeta = i == 0 || !e.url_trozos.starts_with(bases_[0])
                            ? std::string(e.url_trozos)
                            : bases_.at(i) + std::string(e.url_trozos.substr(bases_[0].size()));
  return carpeta + md5.substr(0, 2) + "/" + md5;
}

std::string Fuentes::url(std::size_t i, const Entrada& e) const {
  const std::string& b = bases_.at(i);
  // Only an absolute http(s) address of its own is kept when the manifest is read.
  if (e.url.empty()) return b + codifica_ruta(e.ruta);
  if (i == 0 || !en_todas(e)) return std::string(e.url);
  return b + std::string(e.url.substr(bases_[0].size()));
}

}  // namespace tvh
