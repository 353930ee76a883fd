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

namespace {

std::int64_t suma_tamanos(const std::vector<Json>& lista) {
  std::int64_t s = 0;
  for (const Json& e : lista) s = suma_tamano(s, e);
  return s;
}

}  // namespace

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
      log("evento " + ev.tipo + ": " + texto);
      ocupado_ = false;
      estado_error(texto);
      estado_botones();
      if (args_.tiene("auto")) fin_auto(kSalidaError);
    }
    if (!v_.existe()) return;
  }
  v_.despues(150, [this] { bucle(); });
}

void Lanzador::atiende(const Evento& ev) {
  comprueba_hilo_gui();
  const std::string& k = ev.tipo;
  if (k == "manifest") {
    manifest_ = std::make_shared<const Json>(ev.json(0));
    manifest_url_ = ev.texto(1);
    reintentos_manifest_ = 0;
    manifest_ocupado_esperado_ = 0;
    espera_manifest_ = EsperaOcupado([this] { return ent_.azar(); });
    log("manifest " + texto_opcional(*manifest_, "version") + " de " + manifest_url_);
    anota_manifest_firmado();
    if (autoactualiza()) return;
    tras_manifest();
  } else if (k == "manifest_error") {
    ocupado_ = false;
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
      if (args_.tiene("auto")) {
        // The waits themselves are counted: the window's timers keep the time.
        const double resto = espera_ocupado_maxima() - manifest_ocupado_esperado_;
        if (resto <= 0) {
          log("manifest: el servidor sigue ocupado tras " + std::to_string(std::lround(manifest_ocupado_esperado_)) +
              " s de espera; se deja");
          fin_auto(kSalidaSinManifest);
          return;
        }
        s = std::min(s, resto);
      }
      const int segundos = std::max(1, static_cast<int>(std::ceil(s)));
      manifest_ocupado_esperado_ += segundos;
      log("manifest: servidor ocupado, reintento en " + std::to_string(segundos) + " s");
      cuenta_reintento_manifest(segundos, true);
    } else if (args_.tiene("auto")) {
      // Unattended runs report it; the window tries again by itself (the network
      // may still be joining), while the installed game stays playable.
      fin_auto(kSalidaSinManifest);
    } else {
      cuenta_reintento_manifest(segundos_reintento_manifest(reintentos_manifest_++));
    }
  } else if (k == "reemplazarse") {
    reemplazarse(ruta_de_utf8(ev.texto(0)), ruta_de_utf8(ev.texto(1)));
  } else if (k == "autoupdate_fallo") {
    tras_manifest();
  } else if (k == "relanzado") {
    log("autoupdate: reemplazado, relanzo");
    if (!args_.tiene("auto")) {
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
    std::vector<Json> lista(ev.json(0).begin(), ev.json(0).end());
    bool completo = ev.booleano(1);
    ocupado_ = false;
    motor_.reset();
    faltan_ = lista;
    log(std::string("comprobado (completo=") + (completo ? "True" : "False") + "): faltan " +
        std::to_string(lista.size()));
    const bool tras_descarga = std::exchange(comprobando_tras_descarga_, false);
    if (lista.empty()) {
      descargas_sin_verificar_ = 0;
    } else if (tras_descarga && ++descargas_sin_verificar_ > kDescargasRepetidas) {
      // Downloaded again and again and still wrong: fetching once more will not
      // mend it. The button stays there for another try.
      const std::string texto = "No se pudo completar la instalación: " + std::to_string(lista.size()) +
                                " archivo(s) siguen sin verificar";
      const std::string primero = texto_opcional(lista.front(), "path");
      log(texto + " (el primero: " + primero + ")");
      estado(texto, ROJO);
      detalle("Sin verificar: " + primero);
      progreso(0);
      descargar_tras_comprobar_ = false;
      estado_botones();
      if (args_.tiene("auto")) fin_auto(kSalidaError);
      return;
    }
    if (!lista.empty()) {
      std::int64_t tam = suma_tamanos(lista);
      bool inst = instalado_localmente();
      std::string prefijo = completo ? "Hay que reparar " : inst ? "Actualizacion: " : "Instalar: ";
      estado(prefijo + std::to_string(lista.size()) + " archivo(s), " + bonito(static_cast<double>(tam)), ORO_CLARO);
      detalle(std::string("Pulsa ") + (inst ? "ACTUALIZAR" : "INSTALAR") + " para descargar");
      progreso(0);
      if (args_.tiene("auto") || descargar_tras_comprobar_) {
        v_.despues(300, [this, lista] { descargar(lista); });
      }
      descargar_tras_comprobar_ = false;
    } else {
      estado("Listo para jugar", VERDE);
      progreso(1);
      std::string version = manifest_ && manifest_->contains("version") ? texto_opcional(*manifest_, "version") : "?";
      detalle("Version del cliente " + version + (completo ? " · todo verificado" : ""));
      if (args_.tiene("auto")) {
        if (args_.tiene("jugar")) {
          v_.despues(300, [this] { jugar(); });
        } else {
          fin_auto(kSalidaOk);
        }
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
    log("descarga terminada");
    ocupado_ = false;
    motor_.reset();
    comprobando_tras_descarga_ = true;
    comprobar(false);
  } else if (k == "pausado") {
    comprobando_tras_descarga_ = false;
    ocupado_ = false;
    motor_.reset();
    reanudar_ = true;
    estado("En pausa: pulsa CONTINUAR", ORO_CLARO);
    estado_botones();
    vista_.b_jugar->pon_texto("CONTINUAR");
  } else if (k == "error") {
    comprobando_tras_descarga_ = false;
    ocupado_ = false;
    motor_.reset();
    reanudar_ = true;
    log("ERROR: " + ev.texto(0));
    estado_error(ev.texto(0));
    detalle("Pulsa el boton para reintentar");
    estado_botones();
    if (args_.tiene("auto")) fin_auto(kSalidaError);
  } else if (k == "wow_ok") {
    log("Wow.exe en marcha");
    estado("¡A jugar!", VERDE);
    v_.despues(2500, [this] {
      if (args_.tiene("auto")) {
        fin_auto(kSalidaOk);
      } else {
        v_.minimiza();
      }
    });
    ocupado_ = false;
    estado_botones();
  } else if (k == "wow_fallo") {
    log("jugar: " + ev.texto(0));
    ocupado_ = false;
    estado("No se ha podido abrir el juego", ROJO);
    detalle(ev.texto(0));
    estado_botones();
    if (args_.tiene("auto")) fin_auto(kSalidaSinJuego);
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
