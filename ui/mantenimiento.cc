// The session's upkeep steps: the manifest at start, the server's status line,
// the self-update and the shortcuts. The work itself lives in upkeep/.
#include <algorithm>
#include <cstdint>

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"
#include "platform/ficheros.h"
#include "ui/sesion.h"
#include "upkeep/accesos.h"
#include "upkeep/autoactualiza.h"
#include "upkeep/manifest_remoto.h"
#include "upkeep/sonda.h"

namespace tvh {

std::vector<std::string> Sesion::urls_manifest() const {
  return tvh::urls_manifest(args_.tiene("manifest") ? std::optional<std::string>(args_.texto("manifest"))
                                                    : std::nullopt,
                            cfg_.url_manifest());
}

void Sesion::carga_manifest() {
  comprueba_hilo();
  if (!flujo_.empieza(Hecho::pide_manifest)) {
    // A job of the player's (a game started offline) goes first: the fetch starts
    // when the flow is idle again.
    flujo_.pon_manifest_pendiente(true);
    return;
  }
  flujo_.pon_manifest_pendiente(false);
  estado("Buscando actualizaciones...");
  trabajo_manifest_ = en_hilo([this, urls = urls_manifest(), ev = eventos_, confianza = ConfianzaManifest{opciones_.claves, cfg_.serie_manifest()},
           copia = CopiaManifest(carpeta_)] {
    busca_manifest(ent_.http(), urls, *ev, confianza, &copia);
  }, [](std::string texto) -> Evento { return ev::ManifestError{std::move(texto), false, ""}; });
}

void Sesion::anota_manifest_firmado() {
  if (opciones_.claves.empty()) return;
  // The worker took it: its serie reads.
  const std::int64_t serie = serie_de(manifest_->documento());
  log("manifest firmado, serie " + std::to_string(serie));
  if (serie > cfg_.serie_manifest()) cfg_.pon_serie_manifest(serie);
}

void Sesion::cuenta_reintento_manifest(int quedan, bool servidor_ocupado) {
  comprueba_hilo();
  if (pantalla_.fin) return;
  if (quedan > 0) {
    // The player's own command (a game started offline) keeps the detail line.
    if (flujo_.libre()) {
      detalle(std::string(servidor_ocupado ? "Servidor ocupado" : "Sin conexión") + ": reintento en " +
              std::to_string(quedan) + " s");
    }
    despues(1000, [this, quedan, servidor_ocupado] { cuenta_reintento_manifest(quedan - 1, servidor_ocupado); });
  } else {
    // Started now, or when the job that holds the flow ends.
    carga_manifest();
  }
}

void Sesion::sondea_servidor() {
  comprueba_hilo();
  // The next probe tries again.
  en_hilo([this, host = server_host(), ev = eventos_] { tvh::sondea_servidor(ent_, host, *ev); }, nullptr);
  despues(30000, [this] { sondea_servidor(); });
}

bool Sesion::autoactualiza() {
  comprueba_hilo();
  std::optional<fs::path> exe = ent_.exe_propio();
  if (!exe || !manifest_ || !opciones_.autoactualiza || args_.tiene("sin-autoupdate")) return false;
  auto anota = [this](const std::string& t) { log(t); };
  const std::string fallido = cfg_.lanzador_fallido();
  std::optional<LanzadorNuevo> nuevo =
      lanzador_nuevo(manifest_->documento(), *exe, anota, !opciones_.claves.empty(), fallido);
  if (!nuevo) return false;
  // The manifest names another build: the one that failed may be tried again later.
  if (!fallido.empty()) cfg_.pon_lanzador_fallido("");
  // Beside a launcher the player cannot write to (under Program Files, say), the
  // new build could be fetched at every start and never put in place.
  if (std::optional<std::string> fallo = ent_.prueba_escritura(exe->parent_path())) {
    log("autoupdate: no se actualiza: la carpeta del lanzador no admite escritura (" + *fallo + ")");
    pantalla_.version = {"", "Lanzador v" + std::string(APP_VERSION) +
                                 " · hay otra versión, pero esta carpeta es de solo lectura",
                         std::string(ORO_CLARO)};
    return false;
  }
  if (!flujo_.empieza(Hecho::pide_autoactualizacion)) return false;
  estado("Actualizando el lanzador a la v" + (nuevo->con_version ? nuevo->version : std::string("?")) + "...");
  progreso(0);
  detalle("");
  en_hilo([this, anota, ev = eventos_, exe = *exe, nuevo = *nuevo, base = manifest_url_] {
    baja_lanzador(ent_.http(), nuevo, base, exe, *ev, anota);
  }, [](std::string) -> Evento { return ev::AutoupdateFallo{}; });
  return true;
}

void Sesion::reemplazarse(const fs::path& p, const fs::path& nueva) {
  comprueba_hilo();
  if (!pon_lanzador_nuevo(p, nueva, [this](const std::string& t) { log(t); })) {
    if (sucede(Hecho::sin_autoactualizacion)) tras_manifest();
    return;
  }
  ent_.suelta_candado();
  std::shared_ptr<Proceso> nuevo;
  try {
    nuevo = ent_.lanza_vigilado(p, ent_.argumentos(), p.parent_path());
  } catch (const std::exception& e) {
    vuelve_al_anterior(p, texto_fallo(e));
    return;
  }
  estado("Arrancando el lanzador nuevo...");
  // The new build is trusted once it holds the single-instance lock; an unattended
  // run then ends with its status, so that a script learns how the run it started
  // went, not that a relaunch happened.
  const bool hasta_el_final = flujo_.politica().espera_al_nuevo();
  if (!en_hilo([this, p, nuevo, hasta_el_final, ev = eventos_] {
        if (std::optional<std::string> fallo =
                espera_arranque(*nuevo, [this] { return ent_.candado_tomado(); }, ent_.reloj())) {
          ev->pon(ev::RelanzoFallido{p, *fallo});
          return;
        }
        ev->pon(ev::Relanzado{});
        if (hasta_el_final) ev->pon(ev::RelanzoFin{espera_fin(*nuevo, ent_.reloj())});
      }, nullptr)) {
    nuevo->mata();
    vuelve_al_anterior(p, "no se pudo esperar a que arrancara");
  }
}

void Sesion::vuelve_al_anterior(const fs::path& p, const std::string& motivo) {
  comprueba_hilo();
  log("autoupdate: el lanzador nuevo no arrancó: " + motivo + ", se vuelve a la versión anterior");
  if (std::optional<std::string> md5 = tvh::vuelve_al_anterior(p, [this](const std::string& t) { log(t); })) {
    cfg_.pon_lanzador_fallido(*md5);
  }
  ent_.retoma_candado();
  if (sucede(Hecho::sin_autoactualizacion)) tras_manifest();
}

void Sesion::crea_accesos() {
  if (std::optional<std::string> hechos =
          tvh::crea_accesos(ent_, cfg_.acceso_exe(), [this](const std::string& t) { log(t); })) {
    cfg_.pon_acceso_exe(*hechos);
  }
}

}  // namespace tvh
