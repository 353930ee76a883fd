// The event pump: turns the workers' events into what the player sees and into
// the next step of the flow.
#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "ui/lanzador.h"

namespace tvh {

void Lanzador::bucle() {
  entrega();
  if (v_.existe()) v_.despues(150, [this] { bucle(); });
}

void Lanzador::entrega() {
  comprueba_hilo_gui();
  if (!v_.existe()) return;
  for (const Evento& ev : eventos_->toma_todos()) {
    try {
      atiende(ev);
    } catch (const std::exception& e) {
      // A failing handler (a manifest with a malformed entry, say) must not leave
      // the window deaf or an unattended run waiting forever: say it, log it, go on.
      const std::string texto = texto_fallo(e);
      // Each job's end moved the flow before anything that can fail: the phase is
      // right as it stands, and a job still running keeps it.
      log(std::string("evento ") + nombre(ev) + ": " + texto);
      estado_error(texto);
      estado_botones();
      termina_si(Final::error);
    }
    if (!v_.existe()) return;
  }
}

void Lanzador::atiende(const Evento& evento) {
  comprueba_hilo_gui();
  // One handler per kind: a kind without one does not compile.
  std::visit(Sobrecarga{[this](const ev::Manifest& e) {
    sucede(Hecho::manifest_fin);
    manifest_ = e.manifest;
    manifest_url_ = e.url;
    reintentos_manifest_ = 0;
    manifest_ocupado_esperado_ = 0;
    espera_manifest_ = EsperaOcupado([this] { return ent_.azar(); });
    log("manifest " + manifest_->texto("version") + " de " + url_sin_credenciales(manifest_url_));
    anota_manifest_firmado();
    if (autoactualiza()) return;
    tras_manifest();
  }, [this](const ev::ManifestError& e) {
    sucede(Hecho::manifest_fin);
    log("manifest: " + e.texto);
    if (instalado_localmente()) {
      estado("Sin conexion con el servidor de descargas: se juega con lo instalado", GRIS);
    } else {
      estado("No se puede contactar con el servidor de descargas", ROJO);
    }
    detalle(e.texto);
    estado_botones();
    // A busy server is come back to when it asks, or after a random back-off, for
    // as long as the window is open; an unattended run, within its bound.
    if (e.servidor_ocupado) {
      ErrorHttp respuesta(e.texto, 503, e.retry_after);
      double s = espera_manifest_.siguiente(respuesta, ent_.reloj().ahora());
      if (flujo_.politica().desatendida()) {
        // The waits themselves are counted: the window's timers keep the time.
        const double resto = espera_ocupado_maxima() - manifest_ocupado_esperado_;
        if (resto <= 0) {
          log("manifest: el servidor sigue ocupado tras " + std::to_string(std::lround(manifest_ocupado_esperado_)) +
              " s de espera; se deja");
          termina_si(Final::sin_manifest);
          return;
        }
        s = std::min(s, resto);
      }
      const int segundos = std::max(1, static_cast<int>(std::ceil(s)));
      manifest_ocupado_esperado_ += segundos;
      log("manifest: servidor ocupado, reintento en " + std::to_string(segundos) + " s");
      cuenta_reintento_manifest(segundos, true);
    } else if (!termina_si(Final::sin_manifest)) {
      // Unattended runs report it; the window tries again by itself (the network
      // may still be joining), while the installed game stays playable.
      cuenta_reintento_manifest(segundos_reintento_manifest(reintentos_manifest_++));
    }
  }, [this](const ev::Reemplazarse& e) {
    reemplazarse(e.exe, e.nueva);
  }, [this](const ev::AutoupdateFallo&) {
    sucede(Hecho::sin_autoactualizacion);
    tras_manifest();
  }, [this](const ev::Relanzado&) {
    log("autoupdate: reemplazado, relanzo");
    if (!flujo_.politica().espera_al_nuevo()) {
      v_.destruye();
      ent_.termina(0);
      return;
    }
    // Unattended: the run's outcome is the new build's, which this process waits
    // for out of the way.
    estado("El lanzador nuevo sigue con el trabajo...");
    v_.minimiza();
  }, [this](const ev::RelanzoFin& e) {
    if (salida_desatendida(e.codigo) != e.codigo)
      log("autoupdate: el lanzador nuevo terminó con código " + std::to_string(e.codigo));
    fin_auto(salida_desatendida(e.codigo));
  }, [this](const ev::RelanzoFallido& e) {
    vuelve_al_anterior(e.ruta, e.motivo);
  }, [this](const ev::Servidor& e) {
    bool ok = e.en_linea;
    v_.cambia_texto(vista_.t_srv, std::string("Servidor: ") + (ok ? "EN LINEA" : "sin respuesta"));
    v_.cambia_relleno(vista_.t_srv, std::string(ok ? VERDE : ROJO));
  }, [this](const ev::Verifica& e) {
    const double hecho = static_cast<double>(e.hecho), total = static_cast<double>(e.total);
    progreso(hecho / std::max(1.0, total));
    detalle(texto_verificados(hecho, total, e.segundos));
  }, [](const ev::Fichero&) {
    // The window tells the download's progress as a whole, not file by file.
  }, [this](const ev::Comprobado& e) {
    sucede(Hecho::comprobado);
    const std::vector<std::uint32_t>& lista = e.faltan;
    motor_.reset();
    bool completo = e.completo;
    faltan_ = lista;
    log(std::string("comprobado (completo=") + (completo ? "True" : "False") + "): faltan " +
        std::to_string(lista.size()));
    if (instalacion_.comprobado(lista.size()) == Instalacion::Paso::rendirse) {
      // Downloaded again and again and still wrong: fetching once more will not
      // mend it. The button stays there for another try.
      const std::string texto = "No se pudo completar la instalación: " + std::to_string(lista.size()) +
                                " archivo(s) siguen sin verificar";
      const std::string primero(manifest_->entrada(lista.front()).ruta);
      log(texto + " (el primero: " + primero + ")");
      estado(texto, ROJO);
      detalle("Sin verificar: " + primero);
      progreso(0);
      descargar_tras_comprobar_ = false;
      estado_botones();
      termina_si(Final::error);
      return;
    }
    if (!lista.empty()) {
      std::int64_t tam = suma_tamanos(*manifest_, lista);
      bool inst = instalado_localmente();
      std::string prefijo = completo ? "Hay que reparar " : inst ? "Actualizacion: " : "Instalar: ";
      estado(prefijo + std::to_string(lista.size()) + " archivo(s), " + bonito(static_cast<double>(tam)), ORO_CLARO);
      detalle(std::string("Pulsa ") + (inst ? "ACTUALIZAR" : "INSTALAR") + " para descargar");
      progreso(0);
      if (flujo_.politica().sigue_sola() || descargar_tras_comprobar_) {
        // The player may press a button meanwhile: the download is for this
        // moment of the flow only.
        despues_si_sigue(300, "descarga tras comprobar", [this, lista] { descargar(lista); });
      }
      descargar_tras_comprobar_ = false;
    } else {
      estado("Listo para jugar", VERDE);
      progreso(1);
      std::string version =
          manifest_ && manifest_->documento().contains("version") ? manifest_->texto("version") : "?";
      detalle("Version del cliente " + version + (completo ? " · todo verificado" : ""));
      switch (flujo_.politica().tras_listo()) {
        case Politica::TrasListo::nada: break;
        case Politica::TrasListo::jugar: despues_si_sigue(300, "jugar tras comprobar", [this] { jugar(); }); break;
        case Politica::TrasListo::salir: termina_si(Final::listo); break;
      }
    }
    estado_botones();
  }, [this](const ev::Descarga& e) {
    const double hecho = static_cast<double>(e.hecho), total = static_cast<double>(e.total);
    progreso(hecho / std::max(1.0, total));
    detalle(texto_descargados(hecho, total, e.velocidad));
  }, [this](const ev::ServidorOcupado& e) {
    detalle(std::string(e.sin_conexion ? "Sin conexión" : "Servidor ocupado") + ": reintento en " +
            std::to_string(e.segundos) + " s");
  }, [this](const ev::Descargado&) {
    sucede(Hecho::descargado);
    log("descarga terminada");
    motor_.reset();
    instalacion_.descargado();
    comprobar(false);
  }, [this](const ev::Pausado&) {
    sucede(Hecho::pausado);
    instalacion_.interrumpida();
    motor_.reset();
    estado("En pausa: pulsa CONTINUAR", ORO_CLARO);
    estado_botones();
    vista_.b_jugar->pon_texto("CONTINUAR");
  }, [this](const ev::Error& e) {
    sucede(Hecho::error);
    instalacion_.interrumpida();
    motor_.reset();
    log("ERROR: " + e.texto);
    estado_error(e.texto);
    detalle("Pulsa el boton para reintentar");
    estado_botones();
    termina_si(Final::error);
  }, [this](const ev::WowOk&) {
    sucede(Hecho::juego_fin);
    log("Wow.exe en marcha");
    estado("¡A jugar!", VERDE);
    v_.despues(2500, [this] {
      if (!termina_si(Final::juego_visto)) v_.minimiza();
    });
    estado_botones();
  }, [this](const ev::WowFallo& e) {
    sucede(Hecho::juego_fin);
    log("jugar: " + e.texto);
    estado("No se ha podido abrir el juego", ROJO);
    detalle(e.texto);
    estado_botones();
    termina_si(Final::sin_juego);
  }}, evento);
}

void Lanzador::fin_auto(int codigo) {
  comprueba_hilo_gui();
  log("--auto: fin con codigo " + std::to_string(codigo));
  v_.despues(500, [this, codigo] {
    v_.destruye();
    ent_.termina(codigo);
  });
}

}  // namespace tvh
