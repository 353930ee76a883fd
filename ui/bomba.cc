// The event pump: turns the workers' events into what the player sees and into
// the next step of the flow.
#include <algorithm>
#include <cmath>
#include <utility>

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "platform/ficheros.h"
#include "ui/lanzador.h"

namespace tvh {

void Lanzador::bucle() {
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
      log("evento " + ev.tipo + ": " + texto);
      estado_error(texto);
      estado_botones();
      termina_si(Final::error);
    }
    if (!v_.existe()) return;
  }
  v_.despues(150, [this] { bucle(); });
}

void Lanzador::atiende(const Evento& ev) {
  comprueba_hilo_gui();
  const std::string& k = ev.tipo;
  if (k == "manifest") {
    sucede(Hecho::manifest_fin);
    manifest_ = ev.manifest(0);
    manifest_url_ = ev.texto(1);
    reintentos_manifest_ = 0;
    manifest_ocupado_esperado_ = 0;
    espera_manifest_ = EsperaOcupado([this] { return ent_.azar(); });
    log("manifest " + manifest_->texto("version") + " de " + manifest_url_);
    anota_manifest_firmado();
    if (autoactualiza()) return;
    tras_manifest();
  } else if (k == "manifest_error") {
    sucede(Hecho::manifest_fin);
    log("manifest: " + ev.texto(0));
    if (instalado_localmente()) {
      estado("Sin conexion con el servidor de descargas: se juega con lo instalado", GRIS);
    } else {
      estado("No se puede contactar con el servidor de descargas", ROJO);
    }
    detalle(ev.texto(0));
    estado_botones();
    // A busy server is come back to when it asks, or after a random back-off, for
    // as long as the window is open; an unattended run, within its bound.
    const bool servidor_ocupado = ev.valores.size() > 1 && ev.booleano(1);
    if (servidor_ocupado) {
      ErrorHttp respuesta(ev.texto(0), 503, ev.valores.size() > 2 ? ev.texto(2) : std::string());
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
  } else if (k == "reemplazarse") {
    reemplazarse(ruta_de_utf8(ev.texto(0)), ruta_de_utf8(ev.texto(1)));
  } else if (k == "autoupdate_fallo") {
    sucede(Hecho::sin_autoactualizacion);
    tras_manifest();
  } else if (k == "relanzado") {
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
  } else if (k == "relanzo_fin") {
    fin_auto(static_cast<int>(ev.entero(0)));
  } else if (k == "relanzo_fallido") {
    vuelve_al_anterior(ruta_de_utf8(ev.texto(0)), ev.texto(1));
  } else if (k == "servidor") {
    bool ok = ev.booleano(0);
    v_.cambia_texto(vista_.t_srv, std::string("Servidor: ") + (ok ? "EN LINEA" : "sin respuesta"));
    v_.cambia_relleno(vista_.t_srv, std::string(ok ? VERDE : ROJO));
  } else if (k == "verifica") {
    double hecho = ev.real(0), total = ev.real(1);
    progreso(hecho / std::max(1.0, total));
    detalle(texto_verificados(hecho, total, ev.real(2)));
  } else if (k == "comprobado") {
    sucede(Hecho::comprobado);
    const std::vector<std::uint32_t>& lista = ev.indices(0);
    motor_.reset();
    bool completo = ev.booleano(1);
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
  } else if (k == "descarga") {
    double hecho = ev.real(0), total = ev.real(1);
    progreso(hecho / std::max(1.0, total));
    detalle(texto_descargados(hecho, total, ev.real(2)));
  } else if (k == "servidor_ocupado") {
    detalle("Servidor ocupado: reintento en " + std::to_string(ev.entero(0)) + " s");
  } else if (k == "descargado") {
    sucede(Hecho::descargado);
    log("descarga terminada");
    motor_.reset();
    instalacion_.descargado();
    comprobar(false);
  } else if (k == "pausado") {
    sucede(Hecho::pausado);
    instalacion_.interrumpida();
    motor_.reset();
    estado("En pausa: pulsa CONTINUAR", ORO_CLARO);
    estado_botones();
    vista_.b_jugar->pon_texto("CONTINUAR");
  } else if (k == "error") {
    sucede(Hecho::error);
    instalacion_.interrumpida();
    motor_.reset();
    log("ERROR: " + ev.texto(0));
    estado_error(ev.texto(0));
    detalle("Pulsa el boton para reintentar");
    estado_botones();
    termina_si(Final::error);
  } else if (k == "wow_ok") {
    sucede(Hecho::juego_fin);
    log("Wow.exe en marcha");
    estado("¡A jugar!", VERDE);
    v_.despues(2500, [this] {
      if (!termina_si(Final::juego_visto)) v_.minimiza();
    });
    estado_botones();
  } else if (k == "wow_fallo") {
    sucede(Hecho::juego_fin);
    log("jugar: " + ev.texto(0));
    estado("No se ha podido abrir el juego", ROJO);
    detalle(ev.texto(0));
    estado_botones();
    termina_si(Final::sin_juego);
  }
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
