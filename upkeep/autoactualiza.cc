// The launcher replaces its own executable with the build the manifest names.
#include "comun/ajustes.h"
#include "comun/lugares.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "platform/md5.h"
#include "ui/lanzador.h"

namespace tvh {

namespace {

fs::path hermano(const fs::path& p, const char* sufijo) {
  fs::path r = p;
  r += sufijo;
  return r;
}

}  // namespace

void Lanzador::limpia_old() {
  std::optional<fs::path> p = ent_.exe_propio();
  if (!p) return;
  try {
    borra(hermano(*p, ".old"));
  } catch (const Error&) {
    // Still locked by the old launcher on its way out: the next start tries again.
  }
}

bool Lanzador::autoactualiza() {
  comprueba_hilo_gui();
  std::optional<fs::path> p = ent_.exe_propio();
  if (!p || !manifest) return false;
  auto it = manifest->find("launcher");
  if (it == manifest->end() || !it->is_object()) return false;
  const Json ficha = *it;
  std::string md5 = texto_opcional(ficha, "md5");
  if (md5.empty() || args.tiene("sin-autoupdate")) return false;
  if (es_copia_de_prueba(*p)) {
    log("autoupdate: copia de prueba, no se autoactualiza");
    return false;
  }
  std::string propio;
  try {
    propio = md5_hex(lee_fichero(*p));
  } catch (const Error&) {
    return false;
  }
  if (propio == md5) return false;
  bool con_version = ficha.contains("version") && !ficha["version"].is_null();
  std::string version = texto_opcional(ficha, "version");
  log("autoupdate: " + propio + " -> " + md5 + " (" + (con_version ? version : "None") + ")");
  estado("Actualizando el lanzador a la v" + (con_version ? version : std::string("?")) + "...");
  ocupado = true;
  estado_botones();
  en_hilo([this, ev = eventos, exe = *p, ficha, md5, base = manifest_url] {
    fs::path nueva = hermano(exe, ".new");
    try {
      std::string ref = texto_opcional(ficha, "url");
      if (ref.empty()) ref = codifica_ruta(utf8_de_ruta(exe.filename()));
      PeticionHttp pet{resuelve_url(base, ref), {{"User-Agent", std::string(USER_AGENT)}}, 60};
      std::string cuerpo = lee_todo(*ent_.http().get(pet));
      if (md5_hex(cuerpo) != md5) throw Error("md5 del lanzador nuevo incorrecto");
      escribe_fichero(nueva, cuerpo, true);
      // Where permissions matter, the new build must be as runnable as the old one.
      std::error_code ec;
      fs::permissions(nueva, fs::status(exe, ec).permissions(), ec);
      ev->pon("reemplazarse", {utf8_de_ruta(exe), utf8_de_ruta(nueva)});
    } catch (const std::exception& e) {
      log("autoupdate fallo: " + texto_fallo(e));
      try {
        borra(nueva);
      } catch (const Error&) {
      }
      ev->pon("autoupdate_fallo");
    }
  });
  return true;
}

void Lanzador::reemplazarse(const fs::path& p, const fs::path& nueva) {
  comprueba_hilo_gui();
  const fs::path vieja = hermano(p, ".old");
  bool apartado = false;
  try {
    borra(vieja);
    reemplaza(p, vieja);
    apartado = true;
    reemplaza(nueva, p);
    apartado = false;
    ent_.suelta_candado();
    ent_.lanza_separado(p, ent_.argumentos(), p.parent_path());
    log("autoupdate: reemplazado, relanzo");
    v_.destruye();
    ent_.termina(0);
  } catch (const std::exception& e) {
    log("autoupdate: no se pudo reemplazar: " + texto_fallo(e));
    if (apartado) {
      // The running build was moved aside and the new one did not take its
      // place: put it back, or the next start would find no launcher.
      try {
        reemplaza(vieja, p);
      } catch (const Error& e2) {
        log("autoupdate: no se pudo restaurar: " + texto_fallo(e2));
      }
    }
    tras_manifest();
  }
}

}  // namespace tvh
