#include "upkeep/manifest_remoto.h"

#include <cstdint>

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "platform/error.h"
#include "platform/firma.h"

namespace tvh {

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
    throw firma_no_valida("no se pudo bajar " + p.url + " (" + texto_fallo(e) + ")");
  }
}

}  // namespace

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
                    const ConfianzaManifest& confianza) {
  const bool firmado = !confianza.claves.empty();
  // Only an address that answered with something unusable sets this; objects
  // without a file list are skipped silently.
  std::string recordado = "el manifest no trae la lista de ficheros";
  for (const std::string& url : urls) {
    try {
      const std::string cuerpo = baja_cuerpo_manifest(http, url);
      // Judged before it is read at all: with keys, nothing unsigned is parsed.
      if (firmado) comprueba_firma_manifest(cuerpo, baja_firma(http, url), confianza.claves);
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
      ev.pon("manifest", {std::move(m), url});
      return;
    } catch (const std::exception& e) {
      recordado = texto_fallo(e);
    }
  }
  ev.pon("manifest_error", {recordado});
}

}  // namespace tvh
