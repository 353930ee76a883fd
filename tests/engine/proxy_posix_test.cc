// Through a real forward proxy (squid) that alone can resolve the store's name, as
// in offices and schools: libcurl takes it from the standard variables, HTTPS goes
// through CONNECT, and a proxy that asks for a password says so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "engine/motor.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/http_reglas.h"
#include "platform/md5.h"
#include "platform/servicios.h"
#include "tests/soporte/servidor_prueba.h"
#include "tests/soporte/utiles.h"

namespace tvh::prueba {
namespace {

constexpr const char* kTienda = "tienda.prueba";

// squid for one test, stopped with it.
class Squid {
 public:
  // The script's exit code says whether squid started, and its standard output is the port that
  // std::stoi reads. On failure its error text goes into the exception, so the test ends with the
  // reason.
  explicit Squid(const fs::path& carpeta, bool con_clave = false) : carpeta_(carpeta) {
    std::vector<std::string> args = {TVH_SQUID_SH, "arranca", carpeta.string(), kTienda};
    if (con_clave) args.push_back("--clave");
    ResultadoProceso r = ejecuta("bash", args, {}, 60);
    if (r.codigo != 0) throw std::runtime_error("squid no arranca: " + r.error);
    puerto_ = std::stoi(r.salida);
  }
  // Stops squid by the same folder it was started with. A test holds its Squid as a local, so this
  // runs while the fixture's t still exists.
  ~Squid() { ejecuta("bash", {TVH_SQUID_SH, "para", carpeta_.string()}, {}, 30); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(puerto_); }
  // A log that cannot be read counts as empty, so the expectation that searches it fails with its
  // own message instead of an exception.
  std::string registro() const {
    try {
      return lee(carpeta_ / "access.log");
    } catch (...) {
      return {};
    }
  }

 private:
  fs::path carpeta_;
  int puerto_ = 0;
};

// An environment variable for the length of a scope.
class Variable {
 public:
  // Just the pointer to the name is kept for unsetenv, so the name must outlive the object, as a
  // literal does.
  Variable(const char* nombre, const std::string& valor) : nombre_(nombre) { setenv(nombre, valor.c_str(), 1); }
  ~Variable() { unsetenv(nombre_); }

 private:
  const char* nombre_;
};

class Proxy : public ::testing::Test {
 protected:
  // The client is made before a test sets any proxy variable, so the tests pass only if the
  // variables are read at each request and not when the client is created. It is given the CA
  // generated here, which the store's HTTPS certificate needs.
  Proxy() : certificados(genera_certificados(t / "tls")) {
    OpcionesHttp o;
    o.ca_fichero = certificados.ca.string();
    http = crea_cliente_http(o);
  }
  std::string url(const ServidorPrueba& s, const std::string& rel) {
    return "https://" + std::string(kTienda) + ":" + std::to_string(s.puerto()) + "/" + rel;
  }

  // Declared first because certificados is initialised from a path inside it.
  CarpetaTemporal t;
  Certificados certificados;
  std::unique_ptr<ClienteHttp> http;
};

TEST_F(Proxy, InstalaPorHttpsAtravesDeConnect) {
  const std::string grande = bytes_azar(3 * 65536 + 11, 5), pequeno = "MZ juego";
  escribe(t / "www/files/_retail_/Data/data.000", grande);
  escribe(t / "www/files/_retail_/Wow.exe", pequeno);
  Json trozos = Json::array();
  // Four chunks: three of 65536 bytes and a last one of 11, as substr stops at the end of the
  // text.
  for (std::size_t i = 0; i < grande.size(); i += 65536) trozos.push_back(md5_hex(grande.substr(i, 65536)));
  Json manifest = {{"version", "12.1.0"},
                   {"base_url", "files/"},
                   {"chunk", 65536},
                   {"files",
                    {{{"path", "_retail_/Data/data.000"}, {"size", grande.size()}, {"md5", md5_hex(grande)}, {"chunks", trozos}},
                     {{"path", "_retail_/Wow.exe"}, {"size", pequeno.size()}, {"md5", md5_hex(pequeno)}}}}};
  escribe(t / "www/manifest.json", manifest.dump());
  ServidorPrueba tienda(t / "www", certificados);
  Squid squid(t / "squid");
  const std::string url_manifest = url(tienda, "manifest.json");

  // Direct, the name does not even resolve.
  EXPECT_EQ(error_de([&] { http->get({url_manifest, {}, 10}); }).rfind("no se pudo resolver el nombre", 0), 0u);

  Variable proxy("https_proxy", squid.url());
  Json leido = Json::parse(lee_todo(*http->get({url_manifest, {}, 10})));
  ColaEventos cola;
  Motor motor(leido, url_manifest, t / "juego", cola, [](const std::string&) {}, ServiciosMotor{http.get()});
  motor.descargar({0, 1});
  EXPECT_EQ(lee(t / "juego/_retail_/Data/data.000"), grande);
  EXPECT_EQ(lee(t / "juego/_retail_/Wow.exe"), pequeno);
  EXPECT_TRUE(motor.comprobar(true).empty());
  // Inside the tunnel squid sees encrypted bytes, so its log can show the host and port but not
  // the paths; those are checked on the store's side.
  EXPECT_NE(squid.registro().find("CONNECT tienda.prueba:" + std::to_string(tienda.puerto())), std::string::npos)
      << squid.registro();
  EXPECT_GE(tienda.peticiones_de("files/_retail_/Data/data.000").size(), 4u) << "one range per chunk";

  // no_proxy sends that name direct again.
  Variable sin("no_proxy", kTienda);
  // https_proxy is still set, so getting the direct error again shows that no_proxy wins over it.
  EXPECT_EQ(error_de([&] { http->get({url_manifest, {}, 10}); }).rfind("no se pudo resolver el nombre", 0), 0u);
}

TEST_F(Proxy, UnProxyQuePideClaveLoDice) {
  escribe(t / "www/manifest.json", "{}");
  ServidorPrueba tienda(t / "www", certificados);
  ServidorPrueba plano(t / "www");
  Squid squid(t / "squid", true);
  // The two schemes meet the refusal at different points: for https the proxy answers 407 to
  // CONNECT, before there is a tunnel, and for http it answers the request itself. Both must end
  // in the same text.
  Variable s("https_proxy", squid.url());
  Variable p("http_proxy", squid.url());
  EXPECT_EQ(error_de([&] { http->get({url(tienda, "manifest.json"), {}, 10}); }), kTextoProxyPideClave);
  const std::string por_http = "http://" + std::string(kTienda) + ":" + std::to_string(plano.puerto()) + "/manifest.json";
  EXPECT_EQ(error_de([&] { http->get({por_http, {}, 10}); }), kTextoProxyPideClave);
  EXPECT_TRUE(tienda.peticiones().empty());
  EXPECT_TRUE(plano.peticiones().empty());
}

}  // namespace
}  // namespace tvh::prueba
