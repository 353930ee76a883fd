// Fetching the manifest at start.
#include "comun/ajustes.h"
#include "comun/configuracion.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "platform/error.h"
#include "ui/lanzador.h"

namespace tvh {

std::vector<std::string> Lanzador::urls_manifest() {
  if (args.tiene("manifest")) return {args.texto("manifest")};
  std::string propia = cfg_texto("manifest_url");
  if (!propia.empty()) return {propia};
  return std::vector<std::string>(MANIFEST_URLS.begin(), MANIFEST_URLS.end());
}

void Lanzador::carga_manifest() {
  comprueba_hilo_gui();
  ocupado = true;
  estado_botones();
  estado("Buscando actualizaciones...");
  en_hilo([this, ev = eventos] {
    // Only an address that answered with something unusable sets this; objects
    // without a file list are skipped silently.
    std::string recordado = "el manifest no trae la lista de ficheros";
    for (const std::string& url : urls_manifest()) {
      try {
        Json m = baja_manifest(ent_.http(), url);
        auto f = m.find("files");
        if (f != m.end() && f->is_array()) {
          ev->pon("manifest", {std::move(m), url});
          return;
        }
      } catch (const std::exception& e) {
        recordado = texto_fallo(e);
      }
    }
    ev->pon("manifest_error", {recordado});
  });
}

}  // namespace tvh
