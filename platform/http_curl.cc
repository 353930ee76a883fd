// ClienteHttp on libcurl's multi interface. Each response owns one easy and one
// multi handle and is driven only from its owner's calls (get, lee), so there is
// no thread of our own and nothing shared between responses.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_reglas.h"

namespace tvh {
namespace {

using Instante = std::chrono::steady_clock::time_point;

// Body bytes held for the caller before the transfer is paused: bounds memory,
// as a single curl_multi_perform may otherwise read tens of MiB.
constexpr std::size_t kReservaMax = std::size_t{1} << 20;
constexpr long kTrozoCurl = 512L * 1024;  // curl's largest receive buffer
constexpr int kRedireccionesMax = 10;
// A redirect's own body is read and dropped, so its connection can serve the next
// hop; past this much it is cut instead.
constexpr std::size_t kCuerpoSaltoMax = std::size_t{1} << 20;

void inicia_curl() {
  static std::once_flag una_vez;
  std::call_once(una_vez, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("no se pudo iniciar libcurl");
  });
}

std::string texto_segundos(double s) {
  std::ostringstream o;
  o << s;
  return o.str();
}

std::string una_linea(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The one place where curl's codes become our text: Spanish first, curl's own
// (English) text in parentheses. `errno_conexion` is the socket's error when a
// connection failed, which tells a refusal from an unreachable server.
std::string texto_error(CURLcode codigo, const char* detalle_curl, double tiempo_max, long errno_conexion = 0) {
  const char* prefijo = "error de red";
  switch (codigo) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      prefijo = "no se pudo resolver el nombre";
      break;
    case CURLE_COULDNT_CONNECT:
      if (errno_conexion == ECONNREFUSED)
        prefijo = "conexión rechazada";
      else if (errno_conexion == EHOSTUNREACH || errno_conexion == ENETUNREACH)
        prefijo = "servidor inalcanzable";
      else
        prefijo = "no se pudo conectar";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // curl's text counts milliseconds of the whole transfer; ours is the wait.
      return "tiempo de espera agotado (" + texto_segundos(tiempo_max) + " s)";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      prefijo = "certificado no aceptado";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      prefijo = "error de TLS";
      break;
    case CURLE_PARTIAL_FILE:
      prefijo = "conexión cortada antes del final";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      prefijo = "conexión interrumpida";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      prefijo = "demasiadas redirecciones";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      prefijo = "dirección no válida";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      prefijo = "respuesta no válida del servidor";
      break;
    case CURLE_OUT_OF_MEMORY:
      prefijo = "memoria insuficiente";
      break;
    default:
      break;
  }
  std::string detalle = (detalle_curl && *detalle_curl) ? detalle_curl : curl_easy_strerror(codigo);
  return una_linea(std::string(prefijo) + " (" + una_linea(detalle) + ")");
}

bool empieza_sin_caso(std::string_view s, std::string_view prefijo) {
  if (s.size() < prefijo.size()) return false;
  for (std::size_t i = 0; i < prefijo.size(); ++i) {
    char a = s[i], b = prefijo[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view recorta(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct BorraEasy {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct BorraMulti {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct BorraLista {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class RespuestaCurl final : public RespuestaHttp {
 public:
  RespuestaCurl(const PeticionHttp& peticion, const OpcionesHttp& opciones)
      : tiempo_max_(std::clamp(peticion.tiempo_max, 0.001, 1e6)) {
    admite_no_modificado_ = peticion.admite_no_modificado;
    for (const auto& [nombre, valor] : peticion.cabeceras) {
      // "Nombre:" with nothing after it would make curl drop the header instead.
      std::string linea = valor.empty() ? nombre + ";" : nombre + ": " + valor;
      curl_slist* nueva = curl_slist_append(cabeceras_.get(), linea.c_str());
      if (!nueva) throw Error("no se pudo preparar la petición HTTP: memoria insuficiente");
      if (!cabeceras_) cabeceras_.reset(nueva);
    }

    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) throw Error("no se pudo preparar la petición HTTP: memoria insuficiente");

    url_actual_ = peticion.url;
    pon(CURLOPT_URL, peticion.url.c_str());
    pon(CURLOPT_HTTPHEADER, cabeceras_.get());
    pon(CURLOPT_ERRORBUFFER, error_);
    pon(CURLOPT_NOSIGNAL, 1L);
    pon(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, one request per hop, each to the address libcurl
    // resolved from the Location (CURLINFO_REDIRECT_URL) and judged by the scheme
    // libcurl parses from it: what is judged is what is requested, whatever the
    // Location's spelling.
    pon(CURLOPT_FOLLOWLOCATION, 0L);
    pon(CURLOPT_BUFFERSIZE, kTrozoCurl);
    pon(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(tiempo_max_ * 1000)));
    // The proxy comes from the standard variables (https_proxy, http_proxy,
    // no_proxy), which libcurl reads itself. A proxy's "200 Connection
    // established" must not be taken for the answer.
    pon(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    pon(CURLOPT_HEADERFUNCTION, &RespuestaCurl::al_recibir_cabecera);
    pon(CURLOPT_HEADERDATA, this);
    pon(CURLOPT_WRITEFUNCTION, &RespuestaCurl::al_recibir_cuerpo);
    pon(CURLOPT_WRITEDATA, this);
    if (!opciones.ca_fichero.empty()) {
      // CAINFO replaces curl's default bundle file; Debian's libcurl still keeps its
      // CA folder (/etc/ssl/certs), elsewhere only this CA is trusted. Acceptable:
      // only tests set it.
      pon(CURLOPT_CAINFO, opciones.ca_fichero.c_str());
    }

    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK)
      throw Error("no se pudo preparar la petición HTTP");
    anadido_ = true;
  }

  ~RespuestaCurl() override {
    if (anadido_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  RespuestaCurl(const RespuestaCurl&) = delete;
  RespuestaCurl& operator=(const RespuestaCurl&) = delete;

  int estado() const override { return estado_; }

  std::string cabecera(std::string_view nombre) const override {
    std::string buscado(nombre);
    for (char& c : buscado) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const auto& [n, v] : cabeceras_recibidas_) {
      if (n.size() == buscado.size() && empieza_sin_caso(n, buscado)) return v;
    }
    return {};
  }

  void espera_cabeceras() {
    for (int saltos = 0;; ++saltos) {
      espera([this] { return cabeceras_listas_; });
      if (cabeceras_listas_) break;
      if (estado_salto_ == 0) {
        if (resultado_ != CURLE_OK) lanza_fallo();
        throw Error("respuesta no válida del servidor: sin cabeceras");
      }
      if (resultado_ != CURLE_OK && !salto_cortado_) lanza_fallo();
      // libcurl has resolved the Location against the address it asked, as it would
      // have followed it.
      char* destino = nullptr;
      curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &destino);
      if (destino == nullptr || *destino == '\0') {
        // Nowhere it could go: the redirect is the answer.
        estado_ = estado_salto_;
        break;
      }
      salta(saltos, destino);
    }
    if (estado_ == 407) throw Error(kTextoProxyPideClave);
    if (estado_ == 304 && admite_no_modificado_) return;
    if (estado_ < 200 || estado_ > 299) {
      std::string texto = "HTTP " + std::to_string(estado_);
      if (!razon_.empty()) texto += " " + razon_;
      throw ErrorHttp(una_linea(texto), estado_, una_linea(retry_after_));
    }
  }

  std::size_t lee(void* destino, std::size_t n) override {
    if (n == 0) return 0;
    if (pendiente() == 0) {
      if (terminado_) return fin_del_cuerpo();
      // While the caller waits with an empty buffer, curl writes straight into its
      // memory: one copy instead of two on the hot path.
      destino_ = static_cast<char*>(destino);
      hueco_ = n;
      entregados_ = 0;
      struct Suelta {
        RespuestaCurl& r;
        ~Suelta() {
          r.destino_ = nullptr;
          r.hueco_ = 0;
        }
      } suelta{*this};
      espera([this] { return entregados_ > 0 || pendiente() > 0; });
      if (entregados_ > 0) return entregados_;
      if (pendiente() == 0) return fin_del_cuerpo();
    }
    std::size_t k = std::min(n, pendiente());
    std::memcpy(destino, reserva_.data() + leido_, k);
    leido_ += k;
    return k;
  }

 private:
  template <class T>
  void pon(CURLoption opcion, T valor) {
    CURLcode c = curl_easy_setopt(easy_.get(), opcion, valor);
    if (c != CURLE_OK)
      throw Error(una_linea(std::string("no se pudo preparar la petición HTTP (") + curl_easy_strerror(c) + ")"));
  }

  std::size_t pendiente() const { return reserva_.size() - leido_; }

  // The next hop of a redirect: judged, then asked on the same handle (and so on a
  // connection libcurl keeps, where the server allows).
  void salta(int saltos, std::string siguiente) {
    if (saltos + 1 >= kRedireccionesMax)
      throw Error("demasiadas redirecciones (más de " + std::to_string(kRedireccionesMax) + ")");
    if (sale_de_https(esquema_curl(url_actual_), esquema_curl(siguiente))) throw Error(kTextoRedireccionSinCifrar);
    curl_multi_remove_handle(multi_.get(), easy_.get());
    anadido_ = false;
    pon(CURLOPT_URL, siguiente.c_str());
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK)
      throw Error("no se pudo preparar la petición HTTP");
    anadido_ = true;
    url_actual_ = std::move(siguiente);
    estado_salto_ = 0;
    salto_cortado_ = false;
    descartados_ = 0;
    cabeceras_listas_ = false;
    estado_ = 0;
    reserva_.clear();
    leido_ = 0;
    pausado_ = false;
    terminado_ = false;
    resultado_ = CURLE_OK;
    error_[0] = '\0';
  }

  // The scheme as libcurl's own URL parser reads `url`; "" when it cannot.
  static std::string esquema_curl(const std::string& url) {
    CURLU* h = curl_url();
    if (h == nullptr) throw Error("no se pudo preparar la petición HTTP: memoria insuficiente");
    std::string r;
    char* e = nullptr;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_SCHEME, &e, 0) == CURLUE_OK && e != nullptr) {
      r = e;
    }
    curl_free(e);
    curl_url_cleanup(h);
    return r;
  }

  long errno_conexion() {
    long e = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &e);
    return e;
  }

  std::size_t fin_del_cuerpo() {
    if (resultado_ != CURLE_OK) lanza_fallo();
    return 0;
  }

  // A refused connection is a server that may come back: callers tell it by type.
  [[noreturn]] void lanza_fallo() {
    std::string texto = texto_fallo();
    if (resultado_ == CURLE_COULDNT_CONNECT && errno_conexion() == ECONNREFUSED) {
      throw ErrorHttp::rechazada(texto);
    }
    throw Error(texto);
  }

  std::string texto_fallo() {
    long connect = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connect);
    if (connect == 407) return kTextoProxyPideClave;
    return texto_error(resultado_, error_, tiempo_max_, errno_conexion());
  }

  // Drives the transfer until `listo()` or its end. Only time spent waiting counts
  // towards the time-out, and any arriving byte restarts it: a transfer paused
  // while the caller is busy elsewhere never times out.
  template <class Listo>
  void espera(Listo listo) {
    ultima_actividad_ = std::chrono::steady_clock::now();
    while (!listo() && !terminado_) {
      if (pausado_) {
        pausado_ = false;
        // May deliver the held-back data right here, through al_recibir_cuerpo.
        CURLcode c = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        if (c != CURLE_OK) throw Error(texto_error(c, error_, tiempo_max_));
        continue;
      }
      int activos = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &activos);
      if (mc != CURLM_OK) throw Error(una_linea(std::string("error de red (") + curl_multi_strerror(mc) + ")"));
      recoge_fin();
      if (listo() || terminado_) break;

      auto ahora = std::chrono::steady_clock::now();
      auto limite = ultima_actividad_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(tiempo_max_));
      if (ahora >= limite) throw Error("tiempo de espera agotado (" + texto_segundos(tiempo_max_) + " s)");
      auto resto = std::chrono::ceil<std::chrono::milliseconds>(limite - ahora).count();
      mc = curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(std::max<long long>(resto, 1)), nullptr);
      if (mc != CURLM_OK) throw Error(una_linea(std::string("error de red (") + curl_multi_strerror(mc) + ")"));
    }
  }

  void recoge_fin() {
    int quedan = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &quedan)) {
      if (m->msg == CURLMSG_DONE) {
        terminado_ = true;
        resultado_ = m->data.result;
      }
    }
  }

  static std::size_t al_recibir_cabecera(char* datos, std::size_t, std::size_t n, void* yo) {
    auto& r = *static_cast<RespuestaCurl*>(yo);
    r.ultima_actividad_ = std::chrono::steady_clock::now();
    if (r.cabeceras_listas_) return n;  // trailers of a chunked body
    std::string_view linea(datos, n);
    if (empieza_sin_caso(linea, "http/")) {
      // "HTTP/1.1 404 Not Found": keep the reason; the code comes from curl.
      std::string_view resto = linea.substr(std::min(linea.find(' '), linea.size()));
      resto = recorta(resto);
      resto.remove_prefix(std::min(resto.find(' '), resto.size()));
      r.razon_ = std::string(recorta(resto));
      r.retry_after_.clear();
      r.cabeceras_recibidas_.clear();
    } else if (recorta(linea).empty()) {
      long codigo = 0;
      curl_easy_getinfo(r.easy_.get(), CURLINFO_RESPONSE_CODE, &codigo);
      // 1xx announce more headers. A redirect with a Location is a hop, whose body
      // is dropped and whose destination libcurl gives once it has ended.
      const bool salto = codigo == 301 || codigo == 302 || codigo == 303 || codigo == 307 || codigo == 308;
      if (salto && !r.cabecera("location").empty()) {
        r.estado_salto_ = static_cast<int>(codigo);
      } else if (codigo >= 200 || codigo < 100) {
        r.cabeceras_listas_ = true;
        r.estado_ = static_cast<int>(codigo);
      }
    } else {
      if (const std::size_t dos = linea.find(':'); dos != std::string_view::npos && r.cabeceras_recibidas_.size() < 100) {
        r.cabeceras_recibidas_.emplace_back(std::string(recorta(linea.substr(0, dos))),
                                            una_linea(std::string(recorta(linea.substr(dos + 1)))));
      }
      if (empieza_sin_caso(linea, "retry-after:")) r.retry_after_ = std::string(recorta(linea.substr(12)));
    }
    return n;
  }

  static std::size_t al_recibir_cuerpo(char* datos, std::size_t, std::size_t n, void* yo) {
    auto& r = *static_cast<RespuestaCurl*>(yo);
    r.ultima_actividad_ = std::chrono::steady_clock::now();
    if (r.estado_salto_ != 0) {
      r.descartados_ += n;
      if (r.descartados_ <= kCuerpoSaltoMax) return n;
      r.salto_cortado_ = true;
      return 0;
    }
    std::size_t directos = 0;
    if (r.destino_ && r.hueco_ > 0 && r.pendiente() == 0) {
      directos = std::min(n, r.hueco_);
      std::memcpy(r.destino_, datos, directos);
      r.destino_ += directos;
      r.hueco_ -= directos;
      r.entregados_ += directos;
      if (directos == n) return n;
    } else if (r.pendiente() >= kReservaMax) {
      // Part of a chunk cannot be taken: pausing hands the whole chunk back later.
      r.pausado_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (r.leido_ == r.reserva_.size()) {
      r.reserva_.clear();
      r.leido_ = 0;
    }
    r.reserva_.insert(r.reserva_.end(), datos + directos, datos + n);
    return n;
  }

  std::unique_ptr<curl_slist, BorraLista> cabeceras_;
  std::unique_ptr<CURLM, BorraMulti> multi_;
  std::unique_ptr<CURL, BorraEasy> easy_;
  bool anadido_ = false;
  char error_[CURL_ERROR_SIZE] = {};
  double tiempo_max_;
  Instante ultima_actividad_{};
  std::string url_actual_;  // what the current hop asked for

  // A redirect's hop, once its headers are in: its status, and its body dropped.
  int estado_salto_ = 0;
  std::size_t descartados_ = 0;
  bool salto_cortado_ = false;

  // Header state of the block being received.
  std::string razon_;
  std::string retry_after_;
  std::vector<std::pair<std::string, std::string>> cabeceras_recibidas_;
  bool admite_no_modificado_ = false;
  bool cabeceras_listas_ = false;
  int estado_ = 0;

  // Body received and not yet read: reserva_[leido_, size()).
  std::vector<char> reserva_;
  std::size_t leido_ = 0;
  // The caller's buffer while lee() waits.
  char* destino_ = nullptr;
  std::size_t hueco_ = 0;
  std::size_t entregados_ = 0;

  bool pausado_ = false;
  bool terminado_ = false;
  CURLcode resultado_ = CURLE_OK;
};

class ClienteCurl final : public ClienteHttp {
 public:
  explicit ClienteCurl(OpcionesHttp opciones) : opciones_(std::move(opciones)) { inicia_curl(); }

  std::unique_ptr<RespuestaHttp> get(const PeticionHttp& peticion) override {
    auto respuesta = std::make_unique<RespuestaCurl>(peticion, opciones_);
    respuesta->espera_cabeceras();
    return vigila_lentitud(std::move(respuesta), peticion);
  }

 private:
  const OpcionesHttp opciones_;
};

}  // namespace

std::unique_ptr<ClienteHttp> crea_cliente_http(const OpcionesHttp& opciones) {
  return std::make_unique<ClienteCurl>(opciones);
}

}  // namespace tvh
