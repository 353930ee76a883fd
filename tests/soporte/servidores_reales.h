// Real servers that operators run, started by a test on loopback: nginx (an
// origin) and varnish (a caching proxy). Each lives in a folder of the test's own
// (its configuration, logs and work files), listens on a free port of 127.0.0.1,
// answers when the constructor returns, and is stopped (and waited for) by the
// destructor; if the test dies, the system ends it too. Linux only; one thread at
// a time per object.
//
// A server is ready when it answers a request for "/"; its own logs forget that
// request. A configuration is given as a function of the port, so that a port taken in
// the meantime by another test is simply tried again with another one:
//
//   Nginx origen(t / "nginx", [&](int puerto) {
//     return rellena_plantilla(docs / "origin.conf", {{"LISTEN", "127.0.0.1:" + std::to_string(puerto)}, ...});
//   });
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvh::prueba {

namespace fs = std::filesystem;

// The text of `plantilla` with each @NAME@ replaced by valores["NAME"]. Throws
// std::runtime_error when a placeholder has no value or a value has no
// placeholder: what a test runs is exactly what the documentation shows.
std::string rellena_plantilla(const fs::path& plantilla, const std::map<std::string, std::string>& valores);

// One request as a server's log tells it.
struct Acceso {
  std::string metodo;
  std::string ruta;  // path and query, as requested
  int estado = 0;
  std::int64_t bytes = 0;  // body bytes sent
  std::string range;       // request headers, "" when absent
  std::string if_none_match;
  std::string accept_encoding;
  std::string cache;  // varnish: "hit", "miss", "pass" (or "synth", "pipe"); nginx: ""
};

// The configuration file's text for a server on `puerto`.
using Configuracion = std::function<std::string(int puerto)>;

class ServidorReal;

// nginx as Debian sets it up: its own nginx.conf (one worker, logs and work files
// in `carpeta`, Debian's http defaults) includes what `sitio` gives, as an
// operator's /etc/nginx/conf.d/ file would be.
class Nginx {
 public:
  Nginx(const fs::path& carpeta, const Configuracion& sitio);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int puerto() const;
  // "http://127.0.0.1:<puerto>/" followed by `rel`.
  std::string url(const std::string& rel = "") const;
  // Requests finished since the start (or since olvida_accesos), from the access
  // log. A server put in front of this one asked for "/" when it started. Every
  // request answered before the call is there: nginx writes a request's line only
  // after its answer, so a mark is asked for and waited for first.
  std::vector<Acceso> accesos() const;
  void olvida_accesos();
  // The error log: what a failing test shows.
  std::string errores() const;

 private:
  // Asks for a mark of its own and waits until the log has its line: the one
  // worker logs requests in the order it ends them, so every earlier line is in.
  void asienta() const;

  std::unique_ptr<ServidorReal> s_;
  fs::path carpeta_;
  std::size_t olvidados_ = 0;
  mutable int marcas_ = 0;
};

// varnishd in the foreground with the VCL program `vcl` gives, in memory
// (`memoria` bytes of storage), without privilege separation (so it runs the same
// as root or not), with its shared memory log in `carpeta`.
class Varnish {
 public:
  Varnish(const fs::path& carpeta, const Configuracion& vcl, std::int64_t memoria = std::int64_t{256} << 20);
  ~Varnish();
  Varnish(const Varnish&) = delete;
  Varnish& operator=(const Varnish&) = delete;

  int puerto() const;
  std::string url(const std::string& rel = "") const;
  // Requests finished since the start (or since olvida_accesos), as clients saw
  // them (varnishncsa). A request is logged a moment after its last byte left.
  std::vector<Acceso> accesos() const;
  void olvida_accesos();
  // Varnish's counters (varnishstat): "MAIN.cache_hit", "MAIN.cache_miss",
  // "MAIN.backend_req", "MAIN.s_resp_bodybytes", ...
  std::map<std::string, std::int64_t> contadores() const;

 private:
  std::unique_ptr<ServidorReal> s_;
  fs::path trabajo_;
  std::size_t olvidados_ = 0;
};

}  // namespace tvh::prueba
