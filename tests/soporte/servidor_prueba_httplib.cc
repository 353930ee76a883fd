// The test server's transport on cpp-httplib: HTTP and HTTPS (Linux).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/soporte/servidor_prueba_comun.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {

namespace {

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

class TransporteHttplib : public Transporte {
 public:
  TransporteHttplib(EstadoServidor& estado, const Certificados* certificados) : estado_(estado) {
    if (certificados) {
      servidor_ = std::make_unique<httplib::SSLServer>(certificados->cert.string().c_str(),
                                                       certificados->clave.string().c_str());
    } else {
      servidor_ = std::make_unique<httplib::Server>();
    }
    if (!servidor_->is_valid()) throw std::runtime_error("servidor de prueba no válido (¿certificado?)");
    // The download benchmark opens many connections at once.
    // Its threads are made once the listening thread runs, after is_running() says
    // so: ready means they exist, or a test that then refuses new threads (out of
    // resources on purpose) would take the server down.
    servidor_->new_task_queue = [this] {
      auto* pool = new httplib::ThreadPool(16);
      con_hilos_ = true;
      return pool;
    };
    // Short so that an idle keep-alive connection never holds up the destructor long.
    servidor_->set_keep_alive_timeout(1);
    // Generous: a client may pause reading for a while without being a fault.
    servidor_->set_write_timeout(10, 0);
    servidor_->Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) { atiende(req, res); });

    puerto_ = servidor_->bind_to_any_port("127.0.0.1");
    if (puerto_ <= 0) throw std::runtime_error("el servidor de prueba no pudo abrir un puerto");
    hilo_ = std::thread([s = servidor_.get()] { s->listen_after_bind(); });
    if (!espera_hasta([&] { return servidor_->is_running() && con_hilos_.load(); }, std::chrono::seconds(10))) {
      servidor_->stop();
      hilo_.join();
      throw std::runtime_error("el servidor de prueba no arrancó");
    }
  }

  ~TransporteHttplib() override {
    servidor_->stop();
    if (hilo_.joinable()) hilo_.join();
  }

  int puerto() const override { return puerto_; }

 private:
  void atiende(const httplib::Request& req, httplib::Response& res) {
    // httplib would apply Range to our provider itself; this server does its own
    // (and may ignore it). The request object is not const underneath.
    const_cast<httplib::Request&>(req).ranges.clear();

    auto r = std::make_shared<Respuesta>(
        estado_.atiende(req.matches[1], req.get_header_value("Range"), req.get_header_value("User-Agent")));
    res.status = r->estado;
    for (const auto& [nombre, valor] : r->cabeceras) res.set_header(nombre, valor);
    if (!r->de_fichero) {
      res.set_content(r->texto, r->tipo);
      return;
    }
    struct Envio {
      Cuerpo cuerpo;
      std::vector<char> pieza;
    };
    auto envio = std::make_shared<Envio>(Envio{Cuerpo(estado_, *r), {}});
    res.set_content_provider(static_cast<std::size_t>(r->longitud()), r->tipo,
                             [this, envio](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (!envio->cuerpo.pieza(static_cast<std::int64_t>(offset), length, envio->pieza))
                                 return false;
                               if (!sink.write(envio->pieza.data(), envio->pieza.size())) return false;
                               estado_.servidos += static_cast<std::int64_t>(envio->pieza.size());
                               return true;
                             });
  }

  EstadoServidor& estado_;
  std::unique_ptr<httplib::Server> servidor_;
  std::thread hilo_;
  std::atomic<bool> con_hilos_{false};
  int puerto_ = 0;
};

}  // namespace

std::unique_ptr<Transporte> abre_transporte(EstadoServidor& estado, const Certificados* certificados) {
  return std::make_unique<TransporteHttplib>(estado, certificados);
}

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
          "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1,DNS:localhost,DNS:tienda.prueba\n"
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

}  // namespace tvh::prueba
