// The session's events: what the workers tell turned into what the player sees
// and into the next step of the flow. Each handler first asks the flow's table;
// an event it refuses changes nothing.
#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "ui/sesion.h"

namespace tvh {

void Sesion::bombea() {
  comprueba_hilo();
  Cambio cambio(*this);
  for (const Evento& ev : eventos_->toma_todos()) {
    atiende(ev);
    if (pantalla_.fin && pantalla_.fin->en_el_acto) return;
  }
}

void Sesion::espera_manifest() {
  // Its thread ends as soon as it has posted. Gone before the next job starts, it
  // leaves that job the allocator's arena it used, with the room the manifest's
  // text took: a thread that starts while another still runs gets an arena of its
  // own, some 20 MiB more at 200 000 entries.
  trabajos_.espera(trabajo_manifest_);
  trabajo_manifest_ = 0;
}

void Sesion::atiende(const Evento& evento) {
  comprueba_hilo();
  Cambio cambio(*this);
  if (opciones_.testigo) opciones_.testigo(evento);
  try {
    atiende_uno(evento);
  } catch (const std::exception& e) {
    // A failing handler (a manifest with a malformed entry, say) must not leave
    // the session deaf or an unattended run waiting forever: say it, log it, go on.
    const std::string texto = texto_fallo(e);
    // Each job's end moved the flow before anything that can fail: the phase is
    // right as it stands, and a job still running keeps it.
    log(std::string("evento ") + nombre(evento) + ": " + texto);
    estado_error(texto);
    termina_si(Final::error);
  }
}

void Sesion::atiende_uno(const Evento& evento) {
  // One handler per kind: a kind without one does not compile.
  std::visit([this](const auto& e) { al(e); }, evento);
}

void Sesion::al(const ev::Manifest& e) {
  if (!sucede(Hecho::manifest_fin)) return;
  espera_manifest();
  manifest_ = e.manifest;
  manifest_url_ = e.url;
  flujo_.manifest_llego();
  log("manifest " + manifest_->texto("version") + " de " + url_sin_credenciales(manifest_url_));
  anota_manifest_firmado();
  if (autoactualiza()) return;
  tras_manifest();
}

void Sesion::al(const ev::ManifestError& e) {
  if (!sucede(Hecho::manifest_fin)) return;
  espera_manifest();
  log("manifest: " + e.texto);
  // A server that refused the connection is down, not busy: the lines say so,
  // and the wait is the short one of a refused connection.
  const bool ocupado = e.servidor_ocupado && !e.sin_conexion;
  if (instalado_localmente()) {
    estado(std::string(ocupado ? "Servidor ocupado" : "Sin conexión") + ": se juega con lo instalado", GRIS);
  } else {
    estado(ocupado ? "El servidor de descargas está ocupado" : "No se puede contactar con el servidor de descargas",
           ROJO);
  }
  detalle(e.texto);
  // A busy server is come back to when it asks, or after a random back-off, for
  // as long as the window is open; an unattended run, within its bound.
  if (e.servidor_ocupado) {
    const ErrorHttp respuesta =
        e.sin_conexion ? ErrorHttp::rechazada(e.texto) : ErrorHttp(e.texto, 503, e.retry_after);
    const std::optional<double> maximo =
        flujo_.politica().desatendida() ? std::optional<double>(espera_ocupado_maxima()) : std::nullopt;
    const std::optional<int> segundos = flujo_.espera_manifest(respuesta, ent_.reloj().ahora(), maximo);
    if (!segundos) {
      log("manifest: el servidor sigue ocupado tras " + std::to_string(std::lround(flujo_.manifest_esperado())) +
          " s de espera; se deja");
      termina_si(Final::sin_manifest);
      return;
    }
    log(std::string("manifest: ") + (ocupado ? "servidor ocupado (" : "sin conexión (") + e.texto +
        "): reintento en " + std::to_string(*segundos) + " s");
    cuenta_reintento_manifest(*segundos, ocupado);
  } else if (!termina_si(Final::sin_manifest)) {
    // Unattended runs report it; the window tries again by itself (the network
    // may still be joining), while the installed game stays playable.
    cuenta_reintento_manifest(flujo_.reintento_manifest());
  }
}

void Sesion::al(const ev::BajaLanzador& e) {
  if (!sucede(Hecho::avance_actualizacion)) return;
  const double hecho = static_cast<double>(e.hecho), total = static_cast<double>(e.total);
  if (e.total > 0) {
    progreso(hecho / total);
    detalle(bonito(hecho) + " de " + bonito(total));
  } else {
    detalle(bonito(hecho));
  }
}

void Sesion::al(const ev::Reemplazarse& e) {
  if (!sucede(Hecho::avance_actualizacion)) return;
  reemplazarse(e.exe, e.nueva);
}

void Sesion::al(const ev::AutoupdateFallo&) {
  if (!sucede(Hecho::sin_autoactualizacion)) return;
  tras_manifest();
}

void Sesion::al(const ev::Relanzado&) {
  if (!sucede(Hecho::avance_actualizacion)) return;
  log("autoupdate: reemplazado, relanzo");
  if (!flujo_.politica().espera_al_nuevo()) {
    fin(0, true);
    return;
  }
  // Unattended: the run's outcome is the new build's, which this process waits
  // for out of the way.
  estado("El lanzador nuevo sigue con el trabajo...");
  ++pantalla_.minimizaciones;
}

void Sesion::al(const ev::RelanzoFin& e) {
  if (!sucede(Hecho::avance_actualizacion)) return;
  if (salida_desatendida(e.codigo) != e.codigo) {
    log("autoupdate: el lanzador nuevo terminó con código " + std::to_string(e.codigo));
  }
  fin(salida_desatendida(e.codigo));
}

void Sesion::al(const ev::RelanzoFallido& e) {
  if (!sucede(Hecho::avance_actualizacion)) return;
  vuelve_al_anterior(e.ruta, e.motivo);
}

void Sesion::al(const ev::Servidor& e) {
  // The probe runs beside the flow, whatever its phase.
  const bool ok = e.en_linea;
  pantalla_.servidor = {"", std::string("Servidor: ") + (ok ? "EN LINEA" : "sin respuesta"),
                        std::string(ok ? VERDE : ROJO)};
}

void Sesion::al(const ev::Verifica& e) {
  if (!sucede(Hecho::avance_comprobacion)) return;
  const double hecho = static_cast<double>(e.hecho), total = static_cast<double>(e.total);
  progreso(hecho / std::max(1.0, total));
  detalle(texto_verificados(hecho, total, e.segundos));
}

void Sesion::al(const ev::Fichero&) {
  // The screen tells the download's progress as a whole, not file by file.
  sucede(Hecho::avance_descarga);
}

void Sesion::al(const ev::Comprobado& e) {
  if (!sucede(Hecho::comprobado)) return;
  const std::vector<std::uint32_t>& lista = e.faltan;
  suelta_motor();
  bool completo = e.completo;
  flujo_.pon_faltan(lista);
  log(std::string("comprobado (completo=") + (completo ? "True" : "False") + "): faltan " +
      std::to_string(lista.size()));
  if (flujo_.instalacion().comprobado(lista.size()) == Instalacion::Paso::rendirse) {
    // Downloaded again and again and still wrong: fetching once more will not
    // mend it. The button stays there for another try.
    const std::string texto = "No se pudo completar la instalación: " + std::to_string(lista.size()) +
                              " archivo(s) siguen sin verificar";
    const std::string primero(manifest_->entrada(lista.front()).ruta);
    log(texto + " (el primero: " + primero + ")");
    estado(texto, ROJO);
    detalle("Sin verificar: " + primero);
    progreso(0);
    flujo_.pon_descarga_tras_comprobar(false);
    termina_si(Final::error);
    llama_al_jugador(true);
    return;
  }
  if (!lista.empty()) {
    std::int64_t tam = suma_tamanos(*manifest_, lista);
    bool inst = instalado_localmente();
    std::string prefijo = completo ? "Hay que reparar " : inst ? "Actualizacion: " : "Instalar: ";
    estado(prefijo + std::to_string(lista.size()) + " archivo(s), " + bonito(static_cast<double>(tam)), ORO_CLARO);
    // What will really travel, when the check knows that much of it is on the
    // disk already (a repair of a few chunks of a large file).
    const std::string pulsa = std::string("Pulsa ") + (inst ? "ACTUALIZAR" : "INSTALAR");
    if (e.a_traer >= 0 && e.a_traer < tam) {
      detalle(pulsa + ": se descargarán como mucho " + bonito(static_cast<double>(e.a_traer)) +
              "; lo demás ya está en el disco");
    } else {
      detalle(pulsa + " para descargar");
    }
    progreso(0);
    if (flujo_.politica().sigue_sola() || flujo_.descarga_tras_comprobar()) {
      // The player may press a button meanwhile: the download is for this
      // moment of the flow only.
      despues_si_sigue(300, "descarga tras comprobar", [this, lista] { descargar(lista); });
    } else {
      llama_al_jugador();  // the download waits for a click
    }
    flujo_.pon_descarga_tras_comprobar(false);
  } else {
    estado("Listo para jugar", VERDE);
    progreso(1);
    std::string version =
        manifest_ && manifest_->documento().contains("version") ? manifest_->texto("version") : "?";
    detalle(!apartado_.empty() ? apartado_ : "Version del cliente " + version + (completo ? " · todo verificado" : ""));
    apartado_.clear();
    switch (flujo_.politica().tras_listo()) {
      case Politica::TrasListo::nada: break;
      case Politica::TrasListo::jugar: despues_si_sigue(300, "jugar tras comprobar", [this] { jugar(); }); break;
      case Politica::TrasListo::salir: termina_si(Final::listo); break;
    }
    llama_al_jugador();
  }
}

void Sesion::al(const ev::Descarga& e) {
  if (!sucede(Hecho::avance_descarga)) return;
  const double hecho = static_cast<double>(e.hecho), total = static_cast<double>(e.total);
  progreso(hecho / std::max(1.0, total));
  detalle(texto_descargados(hecho, total, e.velocidad));
}

void Sesion::al(const ev::ServidorOcupado& e) {
  if (!sucede(Hecho::avance_descarga)) return;
  detalle(std::string(e.sin_conexion ? "Sin conexión" : "Servidor ocupado") + ": reintento en " +
          std::to_string(e.segundos) + " s");
}

void Sesion::al(const ev::Apartado& e) {
  // The progress soon takes the line back: the end of the install says it again.
  apartado_ = "Se apartó '" + e.ruta + "' a " + e.destino;
  detalle(apartado_);
}

void Sesion::al(const ev::Descargado&) {
  if (!sucede(Hecho::descargado)) return;
  log("descarga terminada");
  suelta_motor();
  flujo_.instalacion().descargado();
  comprobar(false);
}

void Sesion::al(const ev::ErrorLectura&) {
  // The engine logged the file; the files are fetched again, but a disk that
  // returns read errors is the player's to look at.
  if (aviso_lectura_dado_) return;
  aviso_lectura_dado_ = true;
  log("aviso al jugador: el disco devolvió errores de lectura");
  estado("El disco devolvió errores de lectura: se vuelven a descargar los archivos dañados", ROJO);
}

void Sesion::al(const ev::Pausado&) {
  if (!sucede(Hecho::pausado)) return;
  flujo_.instalacion().interrumpida();
  // Nothing travels now: the speed and the time left go; a download keeps
  // what it has done.
  const Motor::Avance a = motor_ ? motor_->avance() : Motor::Avance{};
  detalle(a.total > 0 ? bonito(static_cast<double>(a.hechos)) + " de " + bonito(static_cast<double>(a.total)) : "");
  suelta_motor();
  estado("En pausa: pulsa CONTINUAR", ORO_CLARO);
  trabajos_desde_.reset();  // the player is at the window
}

void Sesion::al(const ev::Error& e) {
  if (!sucede(Hecho::error)) return;
  flujo_.instalacion().interrumpida();
  suelta_motor();
  log("ERROR: " + e.texto);
  estado_error(e.texto);
  detalle("Pulsa el boton para reintentar");
  termina_si(Final::error);
  llama_al_jugador(true);
}

void Sesion::al(const ev::WowOk&) {
  if (!sucede(Hecho::avance_juego)) return;
  log("Wow.exe en marcha");
  estado("¡A jugar!", VERDE);
  // The start ends as the window steps aside: until then JUGAR stays off, so
  // that quick clicks and a held Enter start one game.
  despues(2500, [this] {
    if (!sucede(Hecho::juego_fin)) return;
    if (!termina_si(Final::juego_visto)) ++pantalla_.minimizaciones;
  });
}

void Sesion::al(const ev::OtroArranque&) {
  // Whatever the flow is doing: the player started the launcher again to find it.
  log("candado: otro arranque pide la ventana: se trae al frente");
  ++pantalla_.al_frente;
}

void Sesion::al(const ev::WowFallo& e) {
  if (!sucede(Hecho::juego_fin)) return;
  log("jugar: " + e.texto);
  estado("No se ha podido abrir el juego", ROJO);
  detalle(e.texto);
  termina_si(Final::sin_juego);
}

}  // namespace tvh
