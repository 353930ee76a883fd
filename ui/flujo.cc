#include "ui/flujo.h"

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
    case Hecho::manifest_fin: return "manifest_fin";
    case Hecho::sin_autoactualizacion: return "sin_autoactualizacion";
    case Hecho::comprobado: return "comprobado";
    case Hecho::descargado: return "descargado";
    case Hecho::pausado: return "pausado";
    case Hecho::error: return "error";
    case Hecho::juego_fin: return "juego_fin";
  }
  return "?";
}

std::optional<Fase> transicion(Fase f, Hecho e) {
  const bool libre = f == Fase::listo || f == Fase::en_pausa;
  switch (e) {
    // A job starts only from an idle phase.
    case Hecho::pide_manifest: return libre ? std::optional(Fase::buscando) : std::nullopt;
    case Hecho::pide_autoactualizacion: return libre ? std::optional(Fase::actualizando) : std::nullopt;
    case Hecho::pide_comprobacion: return libre ? std::optional(Fase::comprobando) : std::nullopt;
    case Hecho::pide_descarga: return libre ? std::optional(Fase::descargando) : std::nullopt;
    case Hecho::pide_juego: return libre ? std::optional(Fase::jugando) : std::nullopt;
    // Each job's own end brings the flow back to idle (`listo` here; the flow
    // returns to the idle phase the job started from).
    case Hecho::desiste: return libre ? std::nullopt : std::optional(Fase::listo);
    case Hecho::manifest_fin: return f == Fase::buscando ? std::optional(Fase::listo) : std::nullopt;
    case Hecho::sin_autoactualizacion: return f == Fase::actualizando ? std::optional(Fase::listo) : std::nullopt;
    case Hecho::comprobado: return f == Fase::comprobando ? std::optional(Fase::listo) : std::nullopt;
    case Hecho::descargado: return f == Fase::descargando ? std::optional(Fase::listo) : std::nullopt;
    case Hecho::juego_fin: return f == Fase::jugando ? std::optional(Fase::listo) : std::nullopt;
    // A check or a download that stopped leaves something to resume. Failing to
    // start a job on an idle flow (no engine for that manifest) does too.
    case Hecho::pausado:
    case Hecho::error:
      return f == Fase::comprobando || f == Fase::descargando || libre ? std::optional(Fase::en_pausa)
                                                                       : std::nullopt;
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
  if (libre() && !(*nueva == Fase::listo || *nueva == Fase::en_pausa)) origen_ = fase_;
  // The end of a job goes back to where it started: a check asked for while
  // paused leaves the resume pending.
  if (*nueva == Fase::listo && !libre()) nueva = origen_;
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

bool Flujo::reanuda() {
  if (fase_ != Fase::en_pausa) return false;
  fase_ = Fase::listo;
  ++turno_;
  return true;
}

}  // namespace tvh
