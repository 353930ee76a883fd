#include "upkeep/manifest_remoto.h"

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"

namespace tvh {

std::vector<std::string> urls_manifest(const std::optional<std::string>& de_la_orden, const std::string& de_ajustes) {
  if (de_la_orden) return {*de_la_orden};
  if (!de_ajustes.empty()) return {de_ajustes};
  return std::vector<std::string>(MANIFEST_URLS.begin(), MANIFEST_URLS.end());
}

void busca_manifest(ClienteHttp& http, const std::vector<std::string>& urls, ColaEventos& ev) {
  // Only an address that answered with something unusable sets this; objects
  // without a file list are skipped silently.
  std::string recordado = "el manifest no trae la lista de ficheros";
  for (const std::string& url : urls) {
    try {
      Json m = baja_manifest(http, url);
      auto f = m.find("files");
      if (f != m.end() && f->is_array()) {
        ev.pon("manifest", {std::move(m), url});
        return;
      }
    } catch (const std::exception& e) {
      recordado = texto_fallo(e);
    }
  }
  ev.pon("manifest_error", {recordado});
}

}  // namespace tvh
