#include "ui/flujo.h"

#include <algorithm>
#include <cmath>

namespace tvh {

std::string_view nombre_fase(Fase f) {
  switch (f) {
    case Fase::listo: return "listo";
    case Fase::en_pausa: return "en_pausa";
    case Fase::buscando: return "buscando";
    case Fase::actualizando: return "actualizando";
    case Fase::comprobando: return "comprobando";
    case Fase::descargando: return "descargando";
    case Fase::jugando: return "jugando";
  }
  return "?";
}

std::string_view nombre_entrada(Hecho e) {
  switch (e) {
    case Hecho::pide_manifest: return "pide_manifest";
    case Hecho::pide_autoactualizacion: return "pide_autoactualizacion";
    case Hecho::pide_comprobacion: return "pide_comprobacion";
    case Hecho::pide_descarga: return "pide_descarga";
    case Hecho::pide_juego: return "pide_juego";
    case Hecho::desiste: return "desiste";
    case Hecho::reanuda: return "reanuda";
    case Hecho::manifest_fin: return "manifest_fin";
    case Hecho::sin_autoactualizacion: return "sin_autoactualizacion";
    case Hecho::comprobado: return "comprobado";
    case Hecho::descargado: return "descargado";
    case Hecho::pausado: return "pausado";
    case Hecho::error: return "error";
    case Hecho::juego_fin: return "juego_fin";
    case Hecho::avance_comprobacion: return "avance_comprobacion";
    case Hecho::avance_descarga: return "avance_descarga";
    case Hecho::avance_actualizacion: return "avance_actualizacion";
    case Hecho::avance_juego: return "avance_juego";
  }
  return "?";
}

std::optional<Fase> transicion(Fase f, Hecho e) {
  const bool libre = f == Fase::listo || f == Fase::en_pausa;
  auto si = [](bool vale, Fase a) { return vale ? std::optional(a) : std::nullopt; };
  switch (e) {
    // A job starts only from an idle phase.
    case Hecho::pide_manifest: return libre ? std::optional(Fase::buscando) : std::nullopt;
    case Hecho::pide_autoactualizacion: return libre ? std::optional(Fase::actualizando) : std::nullopt;
    case Hecho::pide_comprobacion: return libre ? std::optional(Fase::comprobando) : std::nullopt;
    case Hecho::pide_descarga: return libre ? std::optional(Fase::descargando) : std::nullopt;
    case Hecho::pide_juego: return libre ? std::optional(Fase::jugando) : std::nullopt;
    // Each job's own end brings the flow back to idle (`listo` here; the flow
    // returns to the idle phase the job started from). Only the jobs that ask
    // before they start can be given up.
    case Hecho::desiste: return si(f == Fase::descargando || f == Fase::jugando, Fase::listo);
    case Hecho::reanuda: return si(f == Fase::en_pausa, Fase::listo);
    case Hecho::manifest_fin: return f == Fase::buscando ? std::optional(Fase::listo) : std::nullopt;
    case Hecho::sin_autoactualizacion: return f == Fase::actualizando ? std::optional(Fase::listo) : std::nullopt;
    case Hecho::comprobado: return f == Fase::comprobando ? std::optional(Fase::listo) : std::nullopt;
    case Hecho::descargado: return f == Fase::descargando ? std::optional(Fase::listo) : std::nullopt;
    case Hecho::juego_fin: return f == Fase::jugando ? std::optional(Fase::listo) : std::nullopt;
    // A check or a download that stopped leaves something to resume (one that
    // could not start ends so too: its phase was taken first).
    case Hecho::pausado:
    case Hecho::error: return si(f == Fase::comprobando || f == Fase::descargando, Fase::en_pausa);
    case Hecho::avance_comprobacion: return si(f == Fase::comprobando, f);
    case Hecho::avance_descarga: return si(f == Fase::descargando, f);
    case Hecho::avance_actualizacion: return si(f == Fase::actualizando, f);
    // The game seen: the start is over only once the window has stepped aside,
    // so that clicks and a held key meanwhile start no second game.
    case Hecho::avance_juego: return si(f == Fase::jugando, f);
  }
  return std::nullopt;
}

int salida_desatendida(int codigo) {
  switch (codigo) {
    case kSalidaOk:
    case kSalidaError:
    case kSalidaSinManifest:
    case kSalidaSinJuego:
      return codigo;
    default:
      return kSalidaError;
  }
}

std::optional<int> Politica::salida(Final f) const {
  if (!desatendida_) return std::nullopt;
  switch (f) {
    case Final::listo:
    case Final::juego_visto: return kSalidaOk;
    case Final::error:
    case Final::sin_carpeta: return kSalidaError;
    case Final::sin_manifest: return kSalidaSinManifest;
    case Final::sin_juego: return kSalidaSinJuego;
  }
  return kSalidaError;
}

bool Flujo::aplica(Hecho e) {
  std::optional<Fase> nueva = transicion(fase_, e);
  if (!nueva) return false;
  // News of a running job: the moment of the flow is the same.
  if (e == Hecho::avance_comprobacion || e == Hecho::avance_descarga || e == Hecho::avance_actualizacion ||
      e == Hecho::avance_juego) {
    return true;
  }
  if (libre() && !(*nueva == Fase::listo || *nueva == Fase::en_pausa)) origen_ = fase_;
  // The end of a job goes back to where it started: a check asked for while
  // paused leaves the resume pending.
  if (*nueva == Fase::listo && !libre()) nueva = origen_;
  if (*nueva == Fase::en_pausa && fase_ != Fase::en_pausa) pausado_ = e == Hecho::pausado;
  fase_ = *nueva;
  ++turno_;
  return true;
}

bool Flujo::empieza(Hecho pide) {
  switch (pide) {
    case Hecho::pide_manifest:
    case Hecho::pide_autoactualizacion:
    case Hecho::pide_comprobacion:
    case Hecho::pide_descarga:
    case Hecho::pide_juego: return aplica(pide);
    default: return false;
  }
}

bool Flujo::sucede(Hecho e) {
  switch (e) {
    case Hecho::pide_manifest:
    case Hecho::pide_autoactualizacion:
    case Hecho::pide_comprobacion:
    case Hecho::pide_descarga:
    case Hecho::pide_juego: return false;
    default: return aplica(e);
  }
}

void Flujo::manifest_llego() {
  reintentos_manifest_ = 0;
  manifest_esperado_ = 0;
  manifest_pendiente_ = false;
  espera_manifest_ = EsperaOcupado(azar_);
}

std::optional<int> Flujo::espera_manifest(const ErrorHttp& respuesta, double ahora, std::optional<double> maximo) {
  double s = espera_manifest_.siguiente(respuesta, ahora);
  if (maximo) {
    // The waits themselves are counted: the timers keep the time.
    const double resto = *maximo - manifest_esperado_;
    if (resto <= 0) return std::nullopt;
    s = std::min(s, resto);
  }
  const int segundos = std::max(1, static_cast<int>(std::ceil(s)));
  manifest_esperado_ += segundos;
  return segundos;
}

int segundos_reintento_manifest(int intento) {
  int s = kReintentoManifestPrimero;
  for (int i = 0; i < intento && s < kReintentoManifestMaximo; ++i) s *= 2;
  return std::min(s, kReintentoManifestMaximo);
}

}  // namespace tvh
