// HTTP(S) GET with a pull-style body: the status first, then reads of at most N
// bytes. Backends: http_curl.cc (Linux, libcurl), http_winhttp.cc (Windows).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tvh {

using Cabeceras = std::vector<std::pair<std::string, std::string>>;

struct PeticionHttp {
  std::string url;
  // Sent as given, and again on every redirect.
  Cabeceras cabeceras;
  // Applies to establishing the connection and to each wait for data, in seconds.
  double tiempo_max = 30;
  // A body that gives fewer than kMinimoEnVentana bytes over this many seconds
  // spent waiting for it is cut as stalled: the time-out above restarts with every
  // byte, so a server dripping one byte now and then would hold the read forever.
  double ventana_lenta = 60;
  // A floor on throughput that a trickling server cannot pass by sending a little
  // now and then: over each `ventana_caudal` seconds spent waiting for the body,
  // fewer than `caudal_minimo` bytes a second on average cut the attempt (at 20
  // bytes a second a 64 MiB chunk would take weeks and still pass the watch above).
  double ventana_caudal = 300;
  double caudal_minimo = 4096;
  // A 304 Not Modified is an answer (status 304, no body) instead of a failure:
  // for a request made conditional with `If-None-Match` / `If-Modified-Since`.
  bool admite_no_modificado = false;
};

inline constexpr std::size_t kMinimoEnVentana = 1024;

// A request that failed for a cause callers act on, never told by its wording: a
// final status outside 2xx (with the server's `Retry-After` as sent), or a
// connection the server refused (status 0).
class ErrorHttp : public Error {
 public:
  ErrorHttp(const std::string& texto, int estado, std::string retry_after = {})
      : Error(texto, Causa::http), estado_(estado), retry_after_(std::move(retry_after)) {}
  static ErrorHttp rechazada(const std::string& texto) { return ErrorHttp(texto, 0); }
  // The final status; 0 when the connection was refused.
  int estado() const noexcept { return estado_; }
  bool rechazada() const noexcept { return estado_ == 0; }
  // The header as the server sent it; empty when absent.
  const std::string& retry_after() const noexcept { return retry_after_; }

 private:
  int estado_;
  std::string retry_after_;
};

// The seconds a `Retry-After` value asks to wait, from `ahora` (seconds since
// 1970): whole seconds, or an HTTP date (IMF-fixdate, and the two obsolete forms).
// None when it is neither; a date already past gives 0.
std::optional<double> segundos_retry_after(std::string_view valor, double ahora);

// `url` as logs and messages show it: without the user name and password an
// address may carry ("https://u:clave@espejo/x" reads "https://espejo/x"). The
// request itself still sends them.
std::string url_sin_credenciales(std::string_view url);

// An open response. Owned by one thread. Destroying it closes the connection and
// discards any unread body.
class RespuestaHttp {
 public:
  virtual ~RespuestaHttp() = default;
  // Final status, after redirects (always 2xx, or 304 when the request admits it:
  // the client fails on anything else).
  virtual int estado() const = 0;
  // A header of the final response, as sent (the first when repeated); empty when
  // absent. `nombre` in any case.
  virtual std::string cabecera(std::string_view nombre) const = 0;
  // Reads at most `n` bytes of the body into `destino`. Returns 0 once the body
  // has ended (or when n is 0). Throws Error on a broken connection or when no
  // data arrives within the time-out.
  virtual std::size_t lee(void* destino, std::size_t n) = 0;
};

// Thread-safe: several threads may each hold their own responses at once.
class ClienteHttp {
 public:
  virtual ~ClienteHttp() = default;
  // Sends a GET and returns as soon as the final response's headers arrived.
  // Redirects are followed with the same headers. Throws Error with a one-line
  // text on resolution, connection or TLS failures, on a time-out, and on a final
  // status outside 200-299 (text "HTTP <status>", plus the reason when given).
  virtual std::unique_ptr<RespuestaHttp> get(const PeticionHttp& peticion) = 0;
};

struct OpcionesHttp {
  // Extra certificate authority (PEM file) trusted besides the system's store.
  // Only tests set it.
  std::string ca_fichero;
};

std::unique_ptr<ClienteHttp> crea_cliente_http(const OpcionesHttp& opciones = {});

// `r` with the stall watch and the throughput floor `peticion` sets. Every
// backend's `get` returns its response through this.
std::unique_ptr<RespuestaHttp> vigila_lentitud(std::unique_ptr<RespuestaHttp> r, const PeticionHttp& peticion);

// Reads the rest of a body whole (for documents of a few megabytes at most).
// Throws Error once it passes `maximo` bytes: a server's answer must never decide
// how much memory the launcher takes.
// `leidos`, when given, is told the bytes read so far after each read.
std::string lee_todo(RespuestaHttp& r, std::size_t maximo = std::size_t{64} << 20,
                     const std::function<void(std::size_t)>& leidos = {});

}  // namespace tvh
