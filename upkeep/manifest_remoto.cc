// Fetching the manifest at start.
#include "app/ajustes.h"
#include "app/configuracion.h"
#include "app/texto_fallo.h"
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
        PeticionHttp p{url, {{"User-Agent", std::string(USER_AGENT)}, {"Cache-Control", "no-cache"}}, 15};
        std::string cuerpo = lee_todo(*ent_.http().get(p));
        Json m;
        try {
          m = Json::parse(sin_bom(cuerpo));
        } catch (const std::exception& e) {
          throw Error("manifest no valido: " + texto_fallo(e));
        }
        if (!m.is_object()) throw Error("manifest no valido: no es un objeto JSON");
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
