// The player's commands and the install flow.
#include <algorithm>
#include <cctype>

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "engine/manifest.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "ui/lanzador.h"

namespace tvh {

namespace {

const Json& ficheros_de(const Json& m) {
  static const Json vacia = Json::array();
  auto it = m.find("files");
  return it != m.end() && it->is_array() ? *it : vacia;
}

std::string mayusculas(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

void Lanzador::tras_manifest() {
  comprueba_hilo_gui();
  ocupado = false;
  if (!raiz()) {
    const Json& fic = ficheros_de(*manifest);
    faltan = std::vector<Json>(fic.begin(), fic.end());
    std::int64_t total = 0;
    if (manifest->contains("total") && !(*manifest)["total"].is_null()) total = entero_de(*manifest, "total");
    if (total == 0) {
      for (const Json& e : *faltan) total = suma_tamano(total, e);
    }
    estado("Elige carpeta e instala el juego");
    std::string build = manifest->contains("build") ? texto_opcional(*manifest, "build") : "?";
    detalle("Descarga completa: " + bonito(static_cast<double>(total)) + " · build " + build);
    estado_botones();
    if (args.tiene("auto")) v_.despues(300, [this] { accion_principal(); });
    return;
  }
  comprobar(args.tiene("reparar"));
}

void Lanzador::comprobar(bool completo) {
  comprueba_hilo_gui();
  std::optional<fs::path> r = raiz();
  if (!manifest || manifest->empty() || !r) return;
  ocupado = true;
  if (!nuevo_motor(*r)) return;
  estado(completo ? "Verificando todos los archivos..." : "Comprobando el juego...");
  estado_botones();
  en_hilo([m = motor, ev = eventos, completo] {
    try {
      std::vector<Json> falta = m->comprobar(completo);
      ev->pon("comprobado", {Json(falta), completo});
    } catch (const Pausado&) {
      ev->pon("pausado");
    } catch (const std::exception& e) {
      ev->pon("error", {texto_fallo(e)});
    }
  });
}

bool Lanzador::nuevo_motor(const fs::path& r) {
  try {
    motor = std::make_shared<Motor>(*manifest, manifest_url, r, *eventos, [this](const std::string& t) { log(t); },
                                    ServiciosMotor{&ent_.http(), &ent_.reloj()});
    return true;
  } catch (const std::exception& e) {
    // A manifest the engine cannot use ends the job like any failure inside it.
    motor.reset();
    eventos->pon("error", {texto_fallo(e)});
    return false;
  }
}

void Lanzador::accion_principal() {
  comprueba_hilo_gui();
  if (ocupado) return;
  if (!manifest && instalado_localmente()) {
    jugar();
    return;
  }
  if (!raiz()) {
    if (elige_carpeta(true)) {
      comprobar(false);
    } else if (args.tiene("auto")) {
      // Nothing else would end the run.
      log("--auto: no se eligió carpeta de instalación");
      fin_auto(kSalidaError);
    }
    return;
  }
  if (reanudar) {
    reanudar = false;
    descargar_tras_comprobar = true;
    comprobar(false);
    return;
  }
  if (faltan && !faltan->empty()) {
    descargar(*faltan);
    return;
  }
  jugar();
}

bool Lanzador::elige_carpeta(bool primera) {
  comprueba_hilo_gui();
  if (ocupado) return false;
  std::string elegida;
  if (args.tiene("dir")) {
    elegida = args.texto("dir");
  } else {
    fs::path inicio = raiz() ? *raiz() : unidad_con_mas_sitio(
                                                 [this](const fs::path& u) -> std::optional<std::int64_t> {
                                                   // Only where drive letters exist: elsewhere "C:\\" names
                                                   // no root.
                                                   if (!u.is_absolute()) return std::nullopt;
                                                   return ent_.espacio_libre(u);
                                                 },
                                                 ent_.carpeta_personal());
    std::error_code ec;
    if (!fs::exists(inicio, ec)) inicio = inicio.parent_path();
    std::string p = v_.elige_carpeta("Carpeta donde instalar TORVENHOLD (o donde ya esta)", utf8_de_ruta(inicio));
    if (p.empty()) return false;
    fs::path ruta = ruta_de_utf8(p);
    std::error_code e1, e2, e3;
    bool con_retail = fs::exists(ruta / "_retail_", e1);
    bool con_nombre = mayusculas(utf8_de_ruta(ruta.filename())) == APP_NOMBRE;
    bool con_algo = fs::exists(ruta, e2) && fs::is_directory(ruta, e3) && !fs::is_empty(ruta, e3);
    // Any other non-empty folder receives its own sub-folder, so that an install
    // never mixes with the player's files.
    if (!con_retail && !con_nombre && con_algo) ruta /= std::string(APP_NOMBRE);
    elegida = utf8_de_ruta(ruta);
  }
  pon_cfg("install_dir", elegida);
  pinta_carpeta();
  log("carpeta: " + elegida);
  if (!primera && manifest) comprobar(false);
  return true;
}

void Lanzador::reparar() {
  comprueba_hilo_gui();
  if (!ocupado && manifest && raiz()) comprobar(true);
}

void Lanzador::pausar() {
  comprueba_hilo_gui();
  if (!motor) return;
  motor->parar.pon();
  estado("Pausando...");
}

void Lanzador::descargar(const std::vector<Json>& entradas) {
  comprueba_hilo_gui();
  std::optional<fs::path> r = raiz();
  if (!r || !manifest) return;
  std::int64_t necesita = 0;
  std::optional<std::int64_t> libre;
  try {
    crea_carpetas(*r);
    for (const Json& e : entradas) necesita = suma_tamano(necesita, e);
    libre = ent_.espacio_libre(*r);
    if (!libre) throw Error("no se pudo leer el espacio libre de " + utf8_de_ruta(*r));
  } catch (const std::exception& e) {
    // Nothing starts; the player must see why.
    const std::string texto = texto_fallo(e);
    log("descarga: " + texto);
    estado("Error: " + primeros(texto, 80), ROJO);
    if (args.tiene("auto")) fin_auto(kSalidaError);
    return;
  }
  if (*libre < necesita + 2000000000 && !args.tiene("auto")) {
    std::string pregunta = "Hacen falta " + bonito(static_cast<double>(necesita)) + " y en el disco quedan " +
                           bonito(static_cast<double>(*libre)) + ".\n\n¿Seguir de todos modos?";
    if (!v_.pregunta("Poco espacio", pregunta)) return;
  }
  ocupado = true;
  if (!nuevo_motor(*r)) return;
  estado("Descargando " + std::to_string(entradas.size()) + " archivo(s)...");
  estado_botones();
  log("descarga: " + std::to_string(entradas.size()) + " ficheros, " + std::to_string(necesita) + " bytes");
  std::string version = texto_opcional(*manifest, "version");
  en_hilo([m = motor, ev = eventos, entradas, raiz_ = *r, version] {
    try {
      m->descargar(entradas);
      crea_carpetas(raiz_ / ".tvh");
      escribe_atomico(raiz_ / ".tvh" / "version.txt", raiz_ / ".tvh" / "version.tmp", version);
      ev->pon("descargado");
    } catch (const Pausado&) {
      ev->pon("pausado");
    } catch (const std::exception& e) {
      ev->pon("error", {texto_fallo(e)});
    }
  });
}

}  // namespace tvh
