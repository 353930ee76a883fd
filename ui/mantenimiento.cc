// The controller's upkeep steps: the manifest at start, the server's status line,
// the self-update and the shortcuts. The work itself lives in upkeep/.
#include <algorithm>
#include <cstdint>

#include "comun/ajustes.h"
#include "comun/texto_fallo.h"
#include "platform/ficheros.h"
#include "ui/lanzador.h"
#include "upkeep/accesos.h"
#include "upkeep/autoactualiza.h"
#include "upkeep/manifest_remoto.h"
#include "upkeep/sonda.h"

namespace tvh {

std::vector<std::string> Lanzador::urls_manifest() {
  return tvh::urls_manifest(args_.tiene("manifest") ? std::optional<std::string>(args_.texto("manifest"))
                                                    : std::nullopt,
                            cfg_texto("manifest_url"));
}

void Lanzador::carga_manifest() {
  comprueba_hilo_gui();
  if (!flujo_.empieza(Hecho::pide_manifest)) {
    // A job of the player's (a game started offline) goes first.
    v_.despues(1000, [this] { carga_manifest(); });
    return;
  }
  estado_botones();
  estado("Buscando actualizaciones...");
  en_hilo([this, urls = urls_manifest(), ev = eventos_, confianza = ConfianzaManifest{claves_, serie_vista()},
           copia = CopiaManifest(ent_.carpeta_config())] {
    busca_manifest(ent_.http(), urls, *ev, confianza, &copia);
  }, [](std::string texto) -> Evento { return ev::ManifestError{std::move(texto), false, ""}; });
}

std::int64_t Lanzador::serie_vista() {
  std::lock_guard<std::mutex> g(m_cfg_);
  auto it = cfg_.find("serie_manifest");
  // What is not a count reads as none seen: the signature still holds. Read from
  // the file a count is unsigned; stored in this run, signed.
  if (it == cfg_.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() <= std::uint64_t{INT64_MAX} ? it->get<std::int64_t>() : 0;
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

void Lanzador::anota_manifest_firmado() {
  if (claves_.empty()) return;
  // The worker took it: its serie reads.
  const std::int64_t serie = serie_de(manifest_->documento());
  log("manifest firmado, serie " + std::to_string(serie));
  if (serie > serie_vista()) pon_cfg("serie_manifest", serie);
}

int segundos_reintento_manifest(int intento) {
  int s = kReintentoManifestPrimero;
  for (int i = 0; i < intento && s < kReintentoManifestMaximo; ++i) s *= 2;
  return std::min(s, kReintentoManifestMaximo);
}

void Lanzador::cuenta_reintento_manifest(int quedan, bool servidor_ocupado) {
  comprueba_hilo_gui();
  if (!v_.existe()) return;
  if (quedan > 0) {
    // The player's own command (a game started offline) keeps the detail line.
    if (flujo_.libre()) {
      detalle(std::string(servidor_ocupado ? "Servidor ocupado" : "Sin conexión") + ": reintento en " +
              std::to_string(quedan) + " s");
    }
    v_.despues(1000, [this, quedan, servidor_ocupado] { cuenta_reintento_manifest(quedan - 1, servidor_ocupado); });
  } else if (!flujo_.libre()) {
    v_.despues(1000, [this] { cuenta_reintento_manifest(0); });
  } else {
    carga_manifest();
  }
}

void Lanzador::sondea_servidor() {
  comprueba_hilo_gui();
  // The next probe tries again.
  en_hilo([this, host = server_host(), ev = eventos_] { tvh::sondea_servidor(ent_, host, *ev); }, nullptr);
  v_.despues(30000, [this] { sondea_servidor(); });
}

bool Lanzador::autoactualiza() {
  comprueba_hilo_gui();
  std::optional<fs::path> exe = ent_.exe_propio();
  if (!exe || !manifest_ || args_.tiene("sin-autoupdate")) return false;
  auto anota = [this](const std::string& t) { log(t); };
  const std::string fallido = cfg_texto("lanzador_fallido");
  std::optional<LanzadorNuevo> nuevo =
      lanzador_nuevo(manifest_->documento(), *exe, anota, !claves_.empty(), fallido);
  if (!nuevo) return false;
  // The manifest names another build: the one that failed may be tried again later.
  if (!fallido.empty()) pon_cfg("lanzador_fallido", "");
  // Beside a launcher the player cannot write to (under Program Files, say), the
  // new build could be fetched at every start and never put in place.
  if (std::optional<std::string> fallo = ent_.prueba_escritura(exe->parent_path())) {
    log("autoupdate: no se actualiza: la carpeta del lanzador no admite escritura (" + *fallo + ")");
    v_.cambia_texto(vista_.t_version, "Lanzador v" + std::string(APP_VERSION) +
                                          " · hay otra versión, pero esta carpeta es de solo lectura");
    v_.cambia_relleno(vista_.t_version, std::string(ORO_CLARO));
    return false;
  }
  if (!flujo_.empieza(Hecho::pide_autoactualizacion)) return false;
  estado("Actualizando el lanzador a la v" + (nuevo->con_version ? nuevo->version : std::string("?")) + "...");
  estado_botones();
  en_hilo([this, anota, ev = eventos_, exe = *exe, nuevo = *nuevo, base = manifest_url_] {
    baja_lanzador(ent_.http(), nuevo, base, exe, *ev, anota);
  }, [](std::string) -> Evento { return ev::AutoupdateFallo{}; });
  return true;
}

void Lanzador::reemplazarse(const fs::path& p, const fs::path& nueva) {
  comprueba_hilo_gui();
  if (!pon_lanzador_nuevo(p, nueva, [this](const std::string& t) { log(t); })) {
    sucede(Hecho::sin_autoactualizacion);
    tras_manifest();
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

void Lanzador::vuelve_al_anterior(const fs::path& p, const std::string& motivo) {
  comprueba_hilo_gui();
  log("autoupdate: el lanzador nuevo no arrancó: " + motivo + ", se vuelve a la versión anterior");
  if (std::optional<std::string> md5 = tvh::vuelve_al_anterior(p, [this](const std::string& t) { log(t); })) {
    pon_cfg("lanzador_fallido", *md5);
  }
  ent_.retoma_candado();
  sucede(Hecho::sin_autoactualizacion);
  tras_manifest();
}

void Lanzador::crea_accesos() {
  if (std::optional<std::string> hechos = tvh::crea_accesos(ent_, cfg_texto("acceso_exe"),
                                                            [this](const std::string& t) { log(t); })) {
    pon_cfg("acceso_exe", *hechos);
  }
}

}  // namespace tvh
