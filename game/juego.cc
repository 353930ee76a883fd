// Starting the game.
#include "game/juego.h"

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "game/config_wtf.h"
#include "platform/error.h"
#include "platform/ficheros.h"
#include "ui/lanzador.h"

namespace tvh {

std::map<std::string, std::string> entorno_conector(const std::map<std::string, std::string>& propio,
                                                    std::string_view prefijo) {
  std::map<std::string, std::string> r;
  const std::string pre = minusculas(prefijo);
  std::string nombre_path = "PATH", valor_path;
  for (const auto& [k, v] : propio) {
    if (!pre.empty() && minusculas(k).rfind(pre, 0) == 0) continue;
    if (minusculas(k) == "path") {
      nombre_path = k;
      valor_path = v;
      continue;
    }
    r[k] = v;
  }
  std::string limpio;
  std::size_t i = 0;
  while (i <= valor_path.size()) {
    std::size_t j = valor_path.find(';', i);
    if (j == std::string::npos) j = valor_path.size();
    std::string parte = valor_path.substr(i, j - i);
    if (!parte.empty() && parte.find("\\TORVENHOLD\\launcher-") == std::string::npos) {
      if (!limpio.empty()) limpio += ';';
      limpio += parte;
    }
    i = j + 1;
  }
  r[nombre_path] = limpio;
  return r;
}

std::string comspec_de(const std::map<std::string, std::string>& entorno) {
  for (const auto& [k, v] : entorno) {
    if (minusculas(k) == "comspec") return v;
  }
  return "C:\\Windows\\System32\\cmd.exe";
}

std::string linea_conector(const std::string& comspec, const std::string& exe, const std::string& host,
                           const std::string& ruta_con) {
  return "\"" + comspec + "\" /d /s /c \"\"" + exe + "\" --portal " + host + " > \"" + ruta_con + "\" 2>&1\"";
}

std::optional<std::string> portal_inseguro(const std::string& host) {
  if (host.empty()) return std::string("direccion del servidor vacia");
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::string("la direccion del servidor tiene caracteres de control");
    if (std::string_view("&|<>^%!\"()").find(c) != std::string_view::npos) {
      return std::string("la direccion del servidor tiene un caracter no permitido: ") + c;
    }
  }
  return std::nullopt;
}

std::string ultima_linea(const fs::path& ruta) {
  try {
    std::string ultima;
    for (const std::string& l : parte_lineas(repara_utf8(lee_fichero(ruta)))) {
      std::size_t a = l.find_first_not_of(" \t\v\f\x1c\x1d\x1e\x1f");
      if (a == std::string::npos) continue;
      std::size_t b = l.find_last_not_of(" \t\v\f\x1c\x1d\x1e\x1f");
      ultima = l.substr(a, b - a + 1);
    }
    return ultima.empty() ? std::string() : ": " + primeros(ultima, 120);
  } catch (...) {
    return {};
  }
}

bool wow_abierto() { return proceso_en_marcha("Wow.exe"); }

void vigila(Proceso& conector, const fs::path& ruta_con, ColaEventos& ev, Reloj& reloj,
            const std::function<bool()>& wow) {
  const double inicio = reloj.ahora();
  std::optional<double> fin_conector;
  while (reloj.ahora() - inicio < 90) {
    if (wow()) {
      ev.pon("wow_ok");
      return;
    }
    if (std::optional<int> codigo = conector.termino()) {
      if (!fin_conector) fin_conector = reloj.ahora();
      if (*codigo != 0 || reloj.ahora() - *fin_conector > 10) {
        ev.pon("wow_fallo", {"el conector se cerro (codigo " + std::to_string(*codigo) + ") sin abrir el juego" +
                                 ultima_linea(ruta_con)});
        return;
      }
    }
    reloj.duerme(1.5);
  }
  ev.pon("wow_fallo", {std::string("el juego no ha arrancado en 90 s")});
}

void Lanzador::jugar() {
  comprueba_hilo_gui();
  // Every stop before the watch says why in the log, and ends an unattended run:
  // nothing else would.
  auto no_arranca = [this](const std::string& a_la_vista, const std::string& motivo) {
    estado(a_la_vista, ROJO);
    log("jugar: " + motivo);
    if (args.tiene("auto")) fin_auto(kSalidaSinJuego);
  };
  std::optional<fs::path> r = raiz();
  fs::path retail = r ? *r / "_retail_" : fs::path();
  fs::path exe = retail / ruta_de_utf8(BURRALIS_EXE);
  if (!r) {
    no_arranca("Falta el juego: pulsa REPARAR", "no hay carpeta de instalación");
    return;
  }
  for (const fs::path& f : {exe, retail / "Wow.exe"}) {
    if (!es_fichero(f)) {
      no_arranca("Falta el juego: pulsa REPARAR", "falta " + utf8_de_ruta(f));
      return;
    }
  }
  if (!acepta_burralis()) {
    // A player who says no is not asked why; a run without a player cannot be asked.
    if (args.tiene("auto")) {
      no_arranca("Falta aceptar las condiciones de Burralis: pulsa JUGAR",
                 "las condiciones de Burralis no están aceptadas; hay que aceptarlas una vez desde la ventana "
                 "(sin --auto)");
    }
    return;
  }
  std::string host = server_host();
  // The address goes into a command line that the command processor interprets:
  // anything it treats specially could run commands of its own.
  if (std::optional<std::string> motivo = portal_inseguro(host)) {
    no_arranca("No se pudo abrir el juego: " + *motivo, "portal rechazado: " + host + " (" + *motivo + ")");
    return;
  }
  Json extra = Json::object();
  if (manifest) {
    auto it = manifest->find("config_wtf");
    if (it != manifest->end() && it->is_object()) extra = *it;
  }
  try {
    escribe_config_wtf(retail, host, extra);
  } catch (const std::exception& e) {
    const std::string texto = "No se pudo escribir Config.wtf: " + texto_fallo(e);
    no_arranca(texto, texto);
    return;
  }
  log("jugar: portal=" + host);
  const std::map<std::string, std::string> propio = ent_.entorno_propio();
  OrdenConsola orden;
  orden.carpeta = retail;
  orden.entorno = entorno_conector(propio);
  orden.salida = ruta_log.parent_path() / "conector.log";
  orden.linea = linea_conector(comspec_de(propio), utf8_de_ruta(exe), host, utf8_de_ruta(orden.salida));
  orden.programa = exe;
  // As the command processor would split the unquoted address.
  orden.argumentos = {"--portal"};
  for (std::size_t i = 0; i < host.size();) {
    std::size_t j = host.find(' ', i);
    if (j == std::string::npos) j = host.size();
    if (j > i) orden.argumentos.push_back(host.substr(i, j - i));
    i = j + 1;
  }
  std::shared_ptr<Proceso> proceso;
  try {
    proceso = ent_.inicia_consola(orden);
  } catch (const std::exception& e) {
    const std::string texto = "No se pudo abrir el juego: " + texto_fallo(e);
    no_arranca(texto, texto);
    return;
  }
  ocupado = true;
  estado_botones();
  estado("Abriendo World of Warcraft...", ORO_CLARO);
  en_hilo([this, proceso, ruta_con = orden.salida, ev = eventos] {
    vigila(*proceso, ruta_con, *ev, ent_.reloj(), [this] { return ent_.wow_abierto(); });
  });
}

}  // namespace tvh
