#include "tests/soporte/servidor_prueba.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/soporte/utiles.h"

namespace tvh::prueba {

namespace {

constexpr std::size_t kPiezaLectura = std::size_t{1} << 20;

enum class TipoFallo { corte, ignora_range, corrupcion, estado, redireccion, estancamiento };

struct Fallo {
  TipoFallo tipo = TipoFallo::corte;
  int veces = -1;  // -1: every request
  std::int64_t a = 0, b = 0;
  int estado = 0;
  int ms = 0;
  std::string destino{};
};

// What the faults in force make of one request.
struct Plan {
  bool ignora_range = false;
  std::optional<int> estado;
  std::optional<std::string> destino;
  std::int64_t corte = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> corruptos;  // file offsets [a, b)
  std::vector<std::pair<std::int64_t, int>> esperas;             // (body offset, ms)
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `tamano` bytes; the
// result is [desde, hasta), or nullopt when it cannot be satisfied.
std::optional<std::pair<std::int64_t, std::int64_t>> interpreta_range(const std::string& valor,
                                                                      std::int64_t tamano) {
  const std::string prefijo = "bytes=";
  if (valor.rfind(prefijo, 0) != 0) return std::nullopt;
  std::string r = valor.substr(prefijo.size());
  auto guion = r.find('-');
  if (guion == std::string::npos || r.find(',') != std::string::npos) return std::nullopt;
  auto numero = [](const std::string& s) -> std::optional<std::int64_t> {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  };
  auto a = numero(r.substr(0, guion));
  auto b = numero(r.substr(guion + 1));
  if (!a) {
    if (!b || *b == 0) return std::nullopt;
    return std::pair{std::max<std::int64_t>(0, tamano - *b), tamano};
  }
  if (*a >= tamano || (b && *b < *a)) return std::nullopt;
  return std::pair{*a, b ? std::min(*b + 1, tamano) : tamano};
}

void ejecuta(const std::string& orden, const fs::path& registro) {
  std::string completa = orden + " >>\"" + registro.string() + "\" 2>&1";
  if (std::system(completa.c_str()) != 0) {
    std::string salida;
    try {
      salida = lee(registro);
    } catch (...) {
    }
    throw std::runtime_error("falló openssl: " + orden + "\n" + salida);
  }
}

}  // namespace

Certificados genera_certificados(const fs::path& carpeta) {
  fs::create_directories(carpeta);
  Certificados c{carpeta / "ca.pem", carpeta / "servidor.pem", carpeta / "servidor.key"};
  const fs::path ca_clave = carpeta / "ca.key", peticion = carpeta / "servidor.csr",
                 config = carpeta / "openssl.cnf", extensiones = carpeta / "servidor.ext",
                 registro = carpeta / "openssl.log";
  // An own configuration keeps the result independent of the system's openssl.cnf.
  escribe(config,
          "[req]\ndistinguished_name = dn\nprompt = no\n"
          "[dn]\nCN = TVH autoridad de prueba\n"
          "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier = hash\n"
          "[servidor]\ndistinguished_name = dn_servidor\nprompt = no\n"
          "[dn_servidor]\nCN = localhost\n");
  escribe(extensiones,
          "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
          "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1,DNS:localhost\n"
          "authorityKeyIdentifier = keyid\n");
  auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  const std::string clave_ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ejecuta("openssl req -x509 -config " + q(config) + " -extensions v3_ca" + clave_ec + " -keyout " +
              q(ca_clave) + " -out " + q(c.ca) + " -days 3650",
          registro);
  ejecuta("openssl req -new -config " + q(config) + " -section servidor" + clave_ec + " -keyout " +
              q(c.clave) + " -out " + q(peticion),
          registro);
  ejecuta("openssl x509 -req -in " + q(peticion) + " -CA " + q(c.ca) + " -CAkey " + q(ca_clave) +
              " -CAcreateserial -days 3650 -extfile " + q(extensiones) + " -out " + q(c.cert),
          registro);
  return c;
}

struct ServidorPrueba::Impl {
  fs::path raiz;
  bool seguro = false;
  std::unique_ptr<httplib::Server> servidor;
  std::thread hilo;
  int puerto = 0;
  std::atomic<bool> parando{false};
  std::atomic<std::int64_t> servidos{0};
  std::atomic<std::size_t> trozo{0};

  mutable std::mutex m;
  std::vector<PeticionVista> vistas;
  std::map<std::string, std::vector<Fallo>> fallos;

  void anade(const std::string& rel, Fallo f) {
    std::lock_guard<std::mutex> g(m);
    fallos[rel].push_back(std::move(f));
  }

  // Takes one use of every fault in force for `rel`.
  Plan toma_plan(const std::string& rel) {
    Plan p;
    std::lock_guard<std::mutex> g(m);
    auto it = fallos.find(rel);
    if (it == fallos.end()) return p;
    for (Fallo& f : it->second) {
      if (f.veces == 0) continue;
      if (f.veces > 0) --f.veces;
      switch (f.tipo) {
        case TipoFallo::corte:
          p.corte = p.corte < 0 ? f.a : std::min(p.corte, f.a);
          break;
        case TipoFallo::ignora_range:
          p.ignora_range = true;
          break;
        case TipoFallo::corrupcion:
          p.corruptos.emplace_back(f.a, f.b);
          break;
        case TipoFallo::estado:
          if (!p.estado) p.estado = f.estado;
          break;
        case TipoFallo::redireccion:
          if (!p.destino) p.destino = f.destino;
          break;
        case TipoFallo::estancamiento:
          p.esperas.emplace_back(f.a, f.ms);
          break;
      }
    }
    std::sort(p.esperas.begin(), p.esperas.end());
    return p;
  }

  // Sleeps in small steps so that stopping the server never waits for a stall.
  void duerme(int ms) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!parando && std::chrono::steady_clock::now() < fin)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void atiende(const httplib::Request& req, httplib::Response& res) {
    // httplib would apply Range to our provider itself; this server does its own
    // (and may ignore it). The request object is not const underneath.
    const_cast<httplib::Request&>(req).ranges.clear();

    const std::string rel = req.matches[1];
    const std::string range = req.get_header_value("Range");
    {
      std::lock_guard<std::mutex> g(m);
      vistas.push_back({rel, range, req.get_header_value("User-Agent")});
    }
    Plan plan = toma_plan(rel);
    while (!plan.esperas.empty() && plan.esperas.front().first < 0) {
      duerme(plan.esperas.front().second);
      plan.esperas.erase(plan.esperas.begin());
    }
    if (plan.estado) {
      res.status = *plan.estado;
      res.set_content("estado " + std::to_string(*plan.estado) + "\n", "text/plain");
      return;
    }
    if (plan.destino) {
      res.status = 302;
      res.set_header("Location", *plan.destino);
      res.set_content("redirige\n", "text/plain");
      return;
    }

    const fs::path relativa(rel);
    const bool sale_de_raiz = std::any_of(relativa.begin(), relativa.end(), [](const fs::path& p) { return p == ".."; });
    const fs::path fichero = raiz / relativa;
    std::error_code ec;
    if (sale_de_raiz || !fs::is_regular_file(fichero, ec)) {
      res.status = 404;
      res.set_content("no existe\n", "text/plain");
      return;
    }
    const auto tamano = static_cast<std::int64_t>(fs::file_size(fichero, ec));
    std::int64_t desde = 0, hasta = tamano;
    res.status = 200;
    if (!range.empty() && !plan.ignora_range) {
      auto r = interpreta_range(range, tamano);
      if (!r) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(tamano));
        res.set_content("range no satisfacible\n", "text/plain");
        return;
      }
      std::tie(desde, hasta) = *r;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(desde) + "-" + std::to_string(hasta - 1) +
                                          "/" + std::to_string(tamano));
    }
    if (hasta == desde) {
      res.set_content("", "application/octet-stream");
      return;
    }

    struct Envio {
      std::ifstream f;
      std::vector<char> pieza;
      Plan plan;
      std::size_t siguiente_espera = 0;
    };
    auto envio = std::make_shared<Envio>();
    envio->f.open(fichero, std::ios::binary);
    envio->plan = std::move(plan);
    res.set_content_provider(
        static_cast<std::size_t>(hasta - desde), "application/octet-stream",
        [this, envio, desde](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          Envio& e = *envio;
          const auto pos = static_cast<std::int64_t>(offset);
          auto& esperas = e.plan.esperas;
          while (e.siguiente_espera < esperas.size() && esperas[e.siguiente_espera].first <= pos) {
            if (esperas[e.siguiente_espera].first == pos) duerme(esperas[e.siguiente_espera].second);
            ++e.siguiente_espera;
          }
          if (parando || (e.plan.corte >= 0 && pos >= e.plan.corte)) return false;

          // One piece, ending early at the next cut or stall so they fall exactly.
          std::int64_t n = static_cast<std::int64_t>(std::min(length, kPiezaLectura));
          if (std::size_t t = trozo; t > 0) n = std::min<std::int64_t>(n, static_cast<std::int64_t>(t));
          if (e.plan.corte >= 0) n = std::min(n, e.plan.corte - pos);
          if (e.siguiente_espera < esperas.size()) n = std::min(n, esperas[e.siguiente_espera].first - pos);

          e.pieza.resize(static_cast<std::size_t>(n));
          const std::int64_t en_fichero = desde + pos;
          e.f.seekg(en_fichero);
          e.f.read(e.pieza.data(), n);
          if (e.f.gcount() != n) return false;
          for (const auto& [a, b] : e.plan.corruptos) {
            for (std::int64_t i = std::max(a, en_fichero); i < std::min(b, en_fichero + n); ++i)
              e.pieza[static_cast<std::size_t>(i - en_fichero)] ^= static_cast<char>(0x5A);
          }
          if (!sink.write(e.pieza.data(), e.pieza.size())) return false;
          servidos += n;
          return true;
        });
  }

  void arranca(const Certificados* certificados) {
    if (certificados) {
      seguro = true;
      servidor = std::make_unique<httplib::SSLServer>(certificados->cert.string().c_str(),
                                                      certificados->clave.string().c_str());
    } else {
      servidor = std::make_unique<httplib::Server>();
    }
    if (!servidor->is_valid()) throw std::runtime_error("servidor de prueba no válido (¿certificado?)");
    // The download benchmark opens many connections at once.
    servidor->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Short so that an idle keep-alive connection never holds up the destructor long.
    servidor->set_keep_alive_timeout(1);
    // Generous: a client may pause reading for a while without being a fault.
    servidor->set_write_timeout(10, 0);
    servidor->Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) { atiende(req, res); });

    puerto = servidor->bind_to_any_port("127.0.0.1");
    if (puerto <= 0) throw std::runtime_error("el servidor de prueba no pudo abrir un puerto");
    hilo = std::thread([s = servidor.get()] { s->listen_after_bind(); });
    if (!espera_hasta([&] { return servidor->is_running(); }, std::chrono::seconds(10))) {
      servidor->stop();
      hilo.join();
      throw std::runtime_error("el servidor de prueba no arrancó");
    }
  }
};

ServidorPrueba::ServidorPrueba(fs::path raiz) : impl_(std::make_unique<Impl>()) {
  impl_->raiz = std::move(raiz);
  impl_->arranca(nullptr);
}

ServidorPrueba::ServidorPrueba(fs::path raiz, const Certificados& certificados)
    : impl_(std::make_unique<Impl>()) {
  impl_->raiz = std::move(raiz);
  impl_->arranca(&certificados);
}

ServidorPrueba::~ServidorPrueba() {
  impl_->parando = true;
  impl_->servidor->stop();
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

int ServidorPrueba::puerto() const { return impl_->puerto; }

std::string ServidorPrueba::url(const std::string& rel) const {
  return (impl_->seguro ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->puerto) + "/" +
         rel;
}

std::vector<PeticionVista> ServidorPrueba::peticiones() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->vistas;
}

std::vector<PeticionVista> ServidorPrueba::peticiones_de(const std::string& rel) const {
  std::vector<PeticionVista> r;
  for (auto& p : peticiones())
    if (p.ruta == rel) r.push_back(p);
  return r;
}

void ServidorPrueba::olvida_peticiones() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->vistas.clear();
}

std::int64_t ServidorPrueba::bytes_servidos() const { return impl_->servidos; }

void ServidorPrueba::corta_en(const std::string& rel, std::int64_t k, int veces) {
  impl_->anade(rel, {.tipo = TipoFallo::corte, .veces = veces, .a = k});
}

void ServidorPrueba::ignora_range(const std::string& rel, int veces) {
  impl_->anade(rel, {.tipo = TipoFallo::ignora_range, .veces = veces});
}

void ServidorPrueba::corrompe(const std::string& rel, std::int64_t desde, std::int64_t hasta, int veces) {
  impl_->anade(rel, {.tipo = TipoFallo::corrupcion, .veces = veces, .a = desde, .b = hasta});
}

void ServidorPrueba::responde_estado(const std::string& rel, int estado, int veces) {
  impl_->anade(rel, {.tipo = TipoFallo::estado, .veces = veces, .estado = estado});
}

void ServidorPrueba::redirige(const std::string& rel, const std::string& destino, int veces) {
  impl_->anade(rel, {.tipo = TipoFallo::redireccion, .veces = veces, .destino = destino});
}

void ServidorPrueba::estanca(const std::string& rel, std::int64_t tras_bytes, int ms, int veces) {
  impl_->anade(rel, {.tipo = TipoFallo::estancamiento, .veces = veces, .a = tras_bytes < 0 ? -1 : tras_bytes, .ms = ms});
}

void ServidorPrueba::trocea(std::size_t bytes) { impl_->trozo = bytes; }

void ServidorPrueba::limpia_fallos() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->fallos.clear();
}

}  // namespace tvh::prueba
