/*
 * Decides how a loopback test server answers a request and makes the body bytes, while a transport
 * reads the sockets and writes the result. A request goes through atiende, which records it,
 * spends the faults queued for its path into a Plan, waits out early stalls and fills a Respuesta;
 * for file bytes a Cuerpo then carries that Plan and is asked for one piece after another. The
 * public methods of ServidorPrueba change the shared EstadoServidor from the test's thread while
 * transport threads read it. Records and faults are guarded by m, held responses by m_retenidas,
 * and the simple knobs are atomics. Stopping relies on parando, which the waits here poll.
 */
#include "tests/soporte/servidor_prueba.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/ficheros.h"
#include "tests/soporte/servidor_prueba_comun.h"

namespace tvh::prueba {

namespace {

// Upper bound for one piece, 1 MiB, so the buffer stays small even when the transport asks for the
// whole remaining body.
constexpr std::size_t kPiezaLectura = std::size_t{1} << 20;

}  // namespace

// The header's last byte is inclusive and the result's end is exclusive: against 100 bytes,
// "bytes=10-19" gives {10, 20} and "bytes=90-500" is clamped to {90, 100}. Lists with a comma are
// refused, since the answer is a single stretch.
std::optional<std::pair<std::int64_t, std::int64_t>> interpreta_range(const std::string& valor,
                                                                      std::int64_t tamano) {
  const std::string prefijo = "bytes=";
  if (valor.rfind(prefijo, 0) != 0) return std::nullopt;
  std::string r = valor.substr(prefijo.size());
  auto guion = r.find('-');
  if (guion == std::string::npos || r.find(',') != std::string::npos) return std::nullopt;
  auto numero = [](const std::string& s) -> std::optional<std::int64_t> {
    // The digit check comes first because stoll alone would accept signs and leading blanks. An
    // empty side of the dash gives nullopt, which below means that side was left out.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  };
  auto a = numero(r.substr(0, guion));
  auto b = numero(r.substr(guion + 1));
  // No start means a suffix, the last b bytes: "bytes=-5" of 100 gives {95, 100}, and asking for
  // more than the file holds starts at 0.
  if (!a) {
    if (!b || *b == 0) return std::nullopt;
    return std::pair{std::max<std::int64_t>(0, tamano - *b), tamano};
  }
  if (*a >= tamano || (b && *b < *a)) return std::nullopt;
  return std::pair{*a, b ? std::min(*b + 1, tamano) : tamano};
}

void EstadoServidor::anade(const std::string& rel, Fallo f) {
  std::lock_guard<std::mutex> g(m);
  fallos[rel].push_back(std::move(f));
}

// One request uses up a turn of each fault still in force, even of those that end up without
// effect: two status faults with veces 1 are both spent by the same request, and the first one
// queued wins. Spent faults stay in the list at 0 and are skipped; a negative count never goes
// down.
Plan EstadoServidor::toma_plan(const std::string& rel) {
  Plan p;
  {
    // Read in its own scope so that m_retenidas and m are never held together, which leaves no
    // lock order to respect.
    std::lock_guard<std::mutex> g(m_retenidas);
    p.vez = sueltas;
  }
  std::lock_guard<std::mutex> g(m);
  auto it = fallos.find(rel);
  if (it == fallos.end()) return p;
  for (Fallo& f : it->second) {
    if (f.veces == 0) continue;
    if (f.veces > 0) --f.veces;
    switch (f.tipo) {
      case TipoFallo::corte:
        // The earliest cut wins: with cuts at 500 and 200 the body ends at 200. Negative means no
        // cut yet.
        p.corte = p.corte < 0 ? f.a : std::min(p.corte, f.a);
        break;
      case TipoFallo::ignora_range:
        p.ignora_range = true;
        break;
      case TipoFallo::corrupcion:
        p.corruptos.emplace_back(f.a, f.b);
        break;
      case TipoFallo::estado:
        if (!p.estado) {
          p.estado = f.estado;
          p.retry_after = f.retry_after;
        }
        break;
      case TipoFallo::redireccion:
        if (!p.destino) p.destino = f.destino;
        break;
      case TipoFallo::estancamiento:
        p.esperas.emplace_back(f.a, f.ms);
        break;
    }
  }
  // Ascending order is needed twice: atiende takes the negative offsets off the front, and Cuerpo
  // walks the rest with an index that never goes back.
  std::sort(p.esperas.begin(), p.esperas.end());
  return p;
}

void EstadoServidor::duerme(int ms, std::uint64_t vez) {
  if (ms < 0) {
    // Counted by the releases before the request: a response let go before its
    // body reached the hold does not wait, and a request that came after a release
    // waits for the next.
    std::unique_lock<std::mutex> g(m_retenidas);
    if (sueltas != vez) return;
    // Waiters are grouped by the release count they came in under. The wait below wakes every 10
    // ms because the destructor sets parando without notifying this condition variable.
    ++retenidas[vez];
    while (!parando && sueltas == vez) cv_retenidas.wait_for(g, std::chrono::milliseconds(10));
    if (--retenidas[vez] == 0) retenidas.erase(vez);
    return;
  }
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!parando && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int EstadoServidor::cuantas_retenidas() {
  std::lock_guard<std::mutex> g(m_retenidas);
  // Looking up the current count leaves out responses already released but not yet awake: with two
  // waiting under 0, suelta() makes the count 1 and this returns 0 at once.
  auto it = retenidas.find(sueltas);
  return it == retenidas.end() ? 0 : it->second;
}

void EstadoServidor::suelta() {
  {
    std::lock_guard<std::mutex> g(m_retenidas);
    // Raised under the mutex so that a waiter cannot test the old count and then miss the
    // notification.
    ++sueltas;
  }
  cv_retenidas.notify_all();
}

Respuesta EstadoServidor::atiende(const std::string& rel, const std::string& range, const std::string& agente) {
  {
    std::lock_guard<std::mutex> g(m);
    vistas.push_back({rel, range, agente});
  }
  Respuesta res;
  // With n = 3, arrivals 0 and 1 get 503 and arrival 2 goes on. The counter is shared by all paths
  // and moves only while n is above 1. A request turned away here returns before toma_plan, so it
  // spends none of its path's faults.
  if (const int n = de_cada.load(); n > 1 && llegadas++ % n != n - 1) {
    res.estado = 503;
    std::lock_guard<std::mutex> g(m);
    if (!retry_sobrecarga.empty()) res.cabeceras.emplace_back("Retry-After", retry_sobrecarga);
    res.texto = "ocupado\n";
    return res;
  }
  Plan plan = toma_plan(rel);
  // Stalls before the status line come first, so they also delay a status or redirect answer.
  // Removing them leaves Cuerpo with offsets of 0 or more.
  while (!plan.esperas.empty() && plan.esperas.front().first < 0) {
    duerme(plan.esperas.front().second, plan.vez);
    plan.esperas.erase(plan.esperas.begin());
  }
  if (plan.estado) {
    res.estado = *plan.estado;
    if (!plan.retry_after.empty()) res.cabeceras.emplace_back("Retry-After", plan.retry_after);
    res.texto = "estado " + std::to_string(*plan.estado) + "\n";
    return res;
  }
  if (plan.destino) {
    res.estado = 302;
    res.cabeceras.emplace_back("Location", *plan.destino);
    res.texto = "redirige\n";
    return res;
  }

  const fs::path relativa = ruta_de_utf8(rel);
  const bool sale_de_raiz =
      std::any_of(relativa.begin(), relativa.end(), [](const fs::path& p) { return p == ".."; });
  const fs::path fichero = raiz / relativa;
  std::error_code ec;
  if (sale_de_raiz || !fs::is_regular_file(fichero, ec)) {
    res.estado = 404;
    res.texto = "no existe\n";
    return res;
  }
  const auto tamano = static_cast<std::int64_t>(fs::file_size(fichero, ec));
  std::int64_t desde = 0, hasta = tamano;
  if (!range.empty() && !plan.ignora_range) {
    auto r = interpreta_range(range, tamano);
    if (!r) {
      res.estado = 416;
      res.cabeceras.emplace_back("Content-Range", "bytes */" + std::to_string(tamano));
      res.texto = "range no satisfacible\n";
      return res;
    }
    std::tie(desde, hasta) = *r;
    res.estado = 206;
    // Back to an inclusive end for the header: [10, 20) of 100 bytes is sent as "bytes 10-19/100".
    res.cabeceras.emplace_back("Content-Range", "bytes " + std::to_string(desde) + "-" +
                                                    std::to_string(hasta - 1) + "/" + std::to_string(tamano));
  }
  res.tipo = "application/octet-stream";
  // An empty file keeps de_fichero false, so the answer is an empty text of length 0 and no Cuerpo
  // is made for it.
  if (hasta == desde) return res;
  res.de_fichero = true;
  res.fichero = fichero;
  res.desde = desde;
  res.hasta = hasta;
  res.plan = std::move(plan);
  return res;
}

Cuerpo::Cuerpo(EstadoServidor& estado, const Respuesta& respuesta)
    : estado_(estado), f_(respuesta.fichero, std::ios::binary), desde_(respuesta.desde), plan_(respuesta.plan) {}

// Cuts and stalls count from the start of the body, corruption from the start of the file. Calls
// must come with growing pos: a stall whose offset has already been passed is dropped without
// waiting. A stall and a cut at the same offset both happen, the stall first.
bool Cuerpo::pieza(std::int64_t pos, std::size_t maximo, std::vector<char>& pieza) {
  auto& esperas = plan_.esperas;
  while (siguiente_espera_ < esperas.size() && esperas[siguiente_espera_].first <= pos) {
    if (esperas[siguiente_espera_].first == pos) estado_.duerme(esperas[siguiente_espera_].second, plan_.vez);
    ++siguiente_espera_;
  }
  if (estado_.parando || (plan_.corte >= 0 && pos >= plan_.corte)) return false;

  // One piece, ending early at the next cut or stall so they fall exactly.
  std::int64_t n = static_cast<std::int64_t>(std::min(maximo, kPiezaLectura));
  if (std::size_t t = estado_.trozo; t > 0) n = std::min<std::int64_t>(n, static_cast<std::int64_t>(t));
  // With a cut at 1000, a first call for 4096 bytes yields 1000, and the call at pos 1000 then
  // returns false.
  if (plan_.corte >= 0) n = std::min(n, plan_.corte - pos);
  if (siguiente_espera_ < esperas.size()) n = std::min(n, esperas[siguiente_espera_].first - pos);
  if (const std::int64_t caudal = estado_.caudal; caudal > 0) {
    // A slow link: small pieces, each sent no sooner than the speed allows.
    n = std::min(n, std::max<std::int64_t>(1, caudal / 20));
    // Due times are measured from this one start, not from the previous piece, so small delays do
    // not add up. At 1,000,000 bytes a second a piece is at most 50,000 bytes; the first is due at
    // 0.05 s and the second at 0.1 s. The minimum of 1 byte keeps speeds below 20 from giving
    // empty pieces.
    if (!inicio_) inicio_ = std::chrono::steady_clock::now();
    const auto cuando = *inicio_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(pos + n) / static_cast<double>(caudal)));
    while (!estado_.parando && std::chrono::steady_clock::now() < cuando)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (estado_.parando) return false;
  }

  pieza.resize(static_cast<std::size_t>(n));
  const std::int64_t en_fichero = desde_ + pos;
  f_.seekg(en_fichero);
  f_.read(pieza.data(), n);
  // A short read ends the body instead of sending bytes that were never read.
  if (f_.gcount() != n) return false;
  // Only the overlap with this piece is altered, and the length stays the same. Being file
  // offsets, a fault on [100, 110) also hits a range request starting at 105, in the first five
  // bytes of its body.
  for (const auto& [a, b] : plan_.corruptos) {
    for (std::int64_t i = std::max(a, en_fichero); i < std::min(b, en_fichero + n); ++i)
      pieza[static_cast<std::size_t>(i - en_fichero)] ^= static_cast<char>(0x5A);
  }
  return true;
}

// The transport holds a reference to estado, so it is declared after it and destroyed before it.
struct ServidorPrueba::Impl {
  EstadoServidor estado;
  bool seguro = false;
  std::unique_ptr<Transporte> transporte;
};

ServidorPrueba::ServidorPrueba(fs::path raiz) : impl_(std::make_unique<Impl>()) {
  // The root must be in place before the transport opens, as requests can arrive from then on.
  impl_->estado.raiz = std::move(raiz);
  impl_->transporte = abre_transporte(impl_->estado, nullptr);
}

ServidorPrueba::ServidorPrueba(fs::path raiz, const Certificados& certificados)
    : impl_(std::make_unique<Impl>()) {
  impl_->estado.raiz = std::move(raiz);
  impl_->seguro = true;
  impl_->transporte = abre_transporte(impl_->estado, &certificados);
}

ServidorPrueba::~ServidorPrueba() {
  // Must come before the reset, which joins the transport's threads: a held response would
  // otherwise keep its thread waiting for a suelta() that never comes.
  impl_->estado.parando = true;
  impl_->transporte.reset();
}

int ServidorPrueba::puerto() const { return impl_->transporte->puerto(); }

std::string ServidorPrueba::url(const std::string& rel) const {
  return (impl_->seguro ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(puerto()) + "/" + rel;
}

std::vector<PeticionVista> ServidorPrueba::peticiones() const {
  std::lock_guard<std::mutex> g(impl_->estado.m);
  return impl_->estado.vistas;
}

std::vector<PeticionVista> ServidorPrueba::peticiones_de(const std::string& rel) const {
  std::vector<PeticionVista> r;
  // Filters a copy, so the lock is not held during the comparison.
  for (auto& p : peticiones())
    if (p.ruta == rel) r.push_back(p);
  return r;
}

void ServidorPrueba::olvida_peticiones() {
  std::lock_guard<std::mutex> g(impl_->estado.m);
  impl_->estado.vistas.clear();
}

std::int64_t ServidorPrueba::bytes_servidos() const { return impl_->estado.servidos; }

void ServidorPrueba::corta_en(const std::string& rel, std::int64_t k, int veces) {
  impl_->estado.anade(rel, {.tipo = TipoFallo::corte, .veces = veces, .a = k});
}

void ServidorPrueba::ignora_range(const std::string& rel, int veces) {
  impl_->estado.anade(rel, {.tipo = TipoFallo::ignora_range, .veces = veces});
}

void ServidorPrueba::corrompe(const std::string& rel, std::int64_t desde, std::int64_t hasta, int veces) {
  impl_->estado.anade(rel, {.tipo = TipoFallo::corrupcion, .veces = veces, .a = desde, .b = hasta});
}

void ServidorPrueba::responde_estado(const std::string& rel, int estado, int veces, const std::string& retry_after) {
  impl_->estado.anade(rel, {.tipo = TipoFallo::estado, .veces = veces, .estado = estado, .retry_after = retry_after});
}

void ServidorPrueba::sobrecarga(int de_cada, const std::string& retry_after) {
  // Both values change under m, so a request that already sees the new number waits for the lock
  // and reads the matching text. Any value up to 1 turns shedding off.
  std::lock_guard<std::mutex> g(impl_->estado.m);
  impl_->estado.retry_sobrecarga = retry_after;
  impl_->estado.de_cada = de_cada;
}

void ServidorPrueba::redirige(const std::string& rel, const std::string& destino, int veces) {
  impl_->estado.anade(rel, {.tipo = TipoFallo::redireccion, .veces = veces, .destino = destino});
}

void ServidorPrueba::estanca(const std::string& rel, std::int64_t tras_bytes, int ms, int veces) {
  impl_->estado.anade(
      rel, {.tipo = TipoFallo::estancamiento, .veces = veces, .a = tras_bytes < 0 ? -1 : tras_bytes, .ms = ms});
}

void ServidorPrueba::retiene(const std::string& rel, std::int64_t tras_bytes, int veces) {
  // A negative ms is what makes duerme wait for a release instead of a time.
  impl_->estado.anade(rel, {.tipo = TipoFallo::estancamiento, .veces = veces, .a = tras_bytes < 0 ? -1 : tras_bytes,
                            .ms = -1});
}

int ServidorPrueba::retenidas() const { return impl_->estado.cuantas_retenidas(); }

void ServidorPrueba::suelta() { impl_->estado.suelta(); }

// Read again for each piece, so it also affects bodies already being sent.
void ServidorPrueba::trocea(std::size_t bytes) { impl_->estado.trozo = bytes; }

void ServidorPrueba::limita_caudal(std::int64_t bytes_por_segundo) { impl_->estado.caudal = bytes_por_segundo; }

void ServidorPrueba::limpia_fallos() {
  std::lock_guard<std::mutex> g(impl_->estado.m);
  // Plans already taken keep their faults: a response being held still needs suelta(). Clearing
  // first and releasing afterwards stops later requests from being held again.
  impl_->estado.fallos.clear();
}

}  // namespace tvh::prueba
