#include "upkeep/manifest_remoto.h"

#include <cstdint>

#include "comun/ajustes.h"
#include "comun/ocupado.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/firma.h"
#include "platform/gzip.h"
#include "platform/json.h"
#include "platform/md5.h"

namespace tvh {

namespace fs = std::filesystem;

namespace {

// A signature file holds a few dozen characters; anything much larger is not one.
constexpr std::size_t kFirmaMaxima = 4096;

std::string_view sin_blancos(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error firma_no_valida(const std::string& por_que) { return Error("firma del manifest no válida: " + por_que); }

std::string baja_firma(ClienteHttp& http, const std::string& url) {
  PeticionHttp p{url_firma(url), {{"User-Agent", std::string(USER_AGENT)}, {"Cache-Control", "no-cache"}}, 15};
  try {
    return lee_todo(*http.get(p), kFirmaMaxima);
  } catch (const std::exception& e) {
    throw firma_no_valida("no se pudo bajar " + url_sin_credenciales(p.url) + " (" + texto_fallo(e) + ")");
  }
}

bool igual_sin_caso(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto baja = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (baja(a[i]) != baja(b[i])) return false;
  }
  return true;
}

std::string lee_o_nada(const fs::path& p, std::size_t maximo) {
  try {
    return lee_fichero(p, maximo);
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

CopiaManifest::CopiaManifest(fs::path carpeta)
    : cuerpo_(carpeta / "manifest_copia.json"),
      firma_(carpeta / "manifest_copia.json.sig"),
      registro_(carpeta / "manifest_copia.txt") {}

std::optional<CopiaManifest::Validadores> CopiaManifest::validadores(const std::string& url) const {
  Json r;
  try {
    r = lee_json(lee_fichero(registro_));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!r.is_object() || r.value("url", Json()) != Json(url)) return std::nullopt;
  Validadores v{r.value("etag", Json("")).is_string() ? r["etag"].get<std::string>() : "",
                r.value("modificado", Json("")).is_string() ? r["modificado"].get<std::string>() : ""};
  if (v.etag.empty() && v.modificado.empty()) return std::nullopt;
  return v;
}

std::optional<std::pair<std::string, std::string>> CopiaManifest::documento() const {
  Json r;
  try {
    r = lee_json(lee_fichero(registro_));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string cuerpo = lee_o_nada(cuerpo_, kManifestMaximo);
  if (!r.is_object() || cuerpo.empty() || r.value("md5", Json()) != Json(md5_hex(cuerpo))) return std::nullopt;
  return std::make_pair(std::move(cuerpo), lee_o_nada(firma_, kFirmaMaxima));
}

void CopiaManifest::guarda(const std::string& url, std::string_view cuerpo, std::string_view firma,
                           const Validadores& v) const {
  auto temporal = [](const fs::path& p) {
    fs::path t = p;
    t += ".tmp";
    return t;
  };
  escribe_atomico(cuerpo_, temporal(cuerpo_), cuerpo);
  escribe_atomico(firma_, temporal(firma_), firma);
  const Json r{{"url", url}, {"etag", v.etag}, {"modificado", v.modificado}, {"md5", md5_hex(cuerpo)}};
  // A validator is only ever sent back: one that is not UTF-8 costs a whole manifest.
  escribe_atomico(registro_, temporal(registro_), r.dump(-1, ' ', true, Json::error_handler_t::replace));
}

CuerpoManifest baja_manifest_condicional(ClienteHttp& http, const std::string& url, const CopiaManifest* copia) {
  PeticionHttp p{url, {{"User-Agent", std::string(USER_AGENT)}, {"Cache-Control", "no-cache"}}, 15};
  // Files stay uncompressed (ranges need the stored bytes); the manifest, mostly
  // text, is a quarter of its size compressed.
  p.cabeceras.emplace_back("Accept-Encoding", "gzip");
  std::optional<CopiaManifest::Validadores> previos = copia != nullptr ? copia->validadores(url) : std::nullopt;
  if (previos) {
    if (!previos->etag.empty()) p.cabeceras.emplace_back("If-None-Match", previos->etag);
    if (!previos->modificado.empty()) p.cabeceras.emplace_back("If-Modified-Since", previos->modificado);
    p.admite_no_modificado = true;
  }
  CuerpoManifest r;
  std::unique_ptr<RespuestaHttp> respuesta = http.get(p);
  if (respuesta->estado() == 304) {
    std::optional<std::pair<std::string, std::string>> doc = copia->documento();
    if (doc) {
      r.cuerpo = std::move(doc->first);
      r.firma_guardada = std::move(doc->second);
      r.validadores = *previos;
      r.de_la_copia = true;
      return r;
    }
    // The copy went bad since its validators were read: ask for the whole.
    respuesta.reset();
    p.cabeceras.resize(3);
    p.admite_no_modificado = false;
    respuesta = http.get(p);
  }
  std::string cuerpo;
  try {
    cuerpo = lee_todo(*respuesta, kManifestMaximo);
  } catch (const Error& e) {
    if (e.causa() != Causa::demasiado_grande) throw;
    throw Error(std::string("manifest no valido: ") + e.what());
  }
  r.bytes_recibidos = static_cast<std::int64_t>(cuerpo.size());
  const std::string codificacion = respuesta->cabecera("Content-Encoding");
  if (igual_sin_caso(codificacion, "gzip") || igual_sin_caso(codificacion, "x-gzip")) {
    try {
      cuerpo = descomprime_gzip(cuerpo, kManifestMaximo);
    } catch (const Error& e) {
      throw Error(std::string("manifest no valido: ") + e.what());
    }
  } else if (!codificacion.empty() && !igual_sin_caso(codificacion, "identity")) {
    throw Error("manifest no valido: codificación no admitida (" + codificacion + ")");
  }
  r.cuerpo = std::move(cuerpo);
  r.validadores = {respuesta->cabecera("ETag"), respuesta->cabecera("Last-Modified")};
  return r;
}

std::vector<std::string> urls_manifest(const std::optional<std::string>& de_la_orden, const std::string& de_ajustes) {
  if (de_la_orden) return {*de_la_orden};
  if (!de_ajustes.empty()) return {de_ajustes};
  return std::vector<std::string>(MANIFEST_URLS.begin(), MANIFEST_URLS.end());
}

std::vector<std::string> claves_pem(std::string_view texto) {
  static constexpr std::string_view kInicio = "-----BEGIN PUBLIC KEY-----";
  static constexpr std::string_view kFin = "-----END PUBLIC KEY-----";
  std::vector<std::string> r;
  for (std::size_t a = texto.find(kInicio); a != std::string_view::npos; a = texto.find(kInicio, a)) {
    const std::size_t b = texto.find(kFin, a);
    if (b == std::string_view::npos) {
      // A block without its end still counts, so that verifying says it is broken.
      r.emplace_back(texto.substr(a));
      break;
    }
    r.emplace_back(texto.substr(a, b + kFin.size() - a));
    a = b + kFin.size();
  }
  // Text that holds no key still means the build wanted keys: it stays as one
  // that verifies nothing, rather than let unsigned manifests through.
  if (r.empty() && !sin_blancos(texto).empty()) r.emplace_back(texto);
  return r;
}

std::string url_firma(std::string_view url) {
  const std::size_t fin = std::min(url.find('?'), url.find('#'));
  if (fin == std::string_view::npos) return std::string(url) + ".sig";
  return std::string(url.substr(0, fin)) + ".sig" + std::string(url.substr(fin));
}

void comprueba_firma_manifest(std::string_view cuerpo, std::string_view firma, const std::vector<std::string>& claves) {
  // One line is the format; base64 wrapped by a tool (`base64`, `openssl base64`)
  // reads the same.
  std::string texto;
  for (char c : firma) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') texto += c;
  }
  if (texto.empty()) throw firma_no_valida("la firma está vacía");
  std::optional<std::string> der = de_base64(texto);
  if (!der) throw firma_no_valida("la firma no es base64");
  std::string ilegible;
  for (const std::string& clave : claves) {
    try {
      if (verifica_firma(clave, cuerpo, *der)) return;
    } catch (const Error& e) {
      // A key of the build that cannot be read signs nothing; the others still may.
      ilegible = e.what();
    }
  }
  throw firma_no_valida(ilegible.empty() ? "no la hizo ninguna clave de este lanzador"
                                         : "no la hizo ninguna clave de este lanzador (" + ilegible + ")");
}

std::int64_t serie_de(const Json& manifest) {
  auto it = manifest.find("serie");
  if (it == manifest.end() || it->is_null()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t{INT64_MAX}) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0) {
    return it->get<std::int64_t>();
  }
  throw Error("manifest no valido: 'serie' no es un entero entre 0 y 2^63-1");
}

void busca_manifest(ClienteHttp& http, const std::vector<std::string>& urls, ColaEventos& ev,
                    const ConfianzaManifest& confianza, const CopiaManifest* copia) {
  const bool firmado = !confianza.claves.empty();
  // Only an address that answered with something unusable sets this; objects
  // without a file list are skipped silently.
  std::string recordado = "el manifest no trae la lista de ficheros";
  // A busy server at any address makes the whole search one to come back to.
  bool servidor_ocupado = false, solo_rechazos = true;
  std::string retry_after;
  for (const std::string& url : urls) {
    try {
      CuerpoManifest bajado = baja_manifest_condicional(http, url, copia);
      const std::string& cuerpo = bajado.cuerpo;
      // Judged before it is read at all: with keys, nothing unsigned is parsed. An
      // unchanged manifest is judged by the signature kept with it.
      std::string firma;
      if (firmado) {
        firma = bajado.firma_guardada && !bajado.firma_guardada->empty() ? *bajado.firma_guardada
                                                                         : baja_firma(http, url);
        comprueba_firma_manifest(cuerpo, firma, confianza.claves);
      }
      // Read into types at once: the document of a whole client would take many
      // times its text.
      std::shared_ptr<const Manifest> m = Manifest::lee(cuerpo);
      if (!m->con_lista()) continue;
      if (firmado) {
        const std::int64_t serie = serie_de(m->documento());
        if (serie < confianza.serie_vista) {
          throw Error("manifest más antiguo que el ya visto (serie " + std::to_string(serie) + ", vista " +
                      std::to_string(confianza.serie_vista) + ")");
        }
      }
      if (copia != nullptr && !bajado.de_la_copia) {
        try {
          copia->guarda(url, cuerpo, firma, bajado.validadores);
        } catch (const Error&) {
          // Without a copy the next start only costs the whole manifest again.
        }
      }
      ev.pon(ev::Manifest{std::move(m), url});
      return;
    } catch (const std::exception& e) {
      recordado = texto_fallo(e);
      if (const ErrorHttp* h = ocupado(e)) {
        servidor_ocupado = true;
        solo_rechazos = solo_rechazos && h->rechazada();
        if (!h->retry_after().empty()) retry_after = h->retry_after();
      }
    }
  }
  ev.pon(ev::ManifestError{recordado, servidor_ocupado, retry_after, servidor_ocupado && solo_rechazos});
}

}  // namespace tvh
