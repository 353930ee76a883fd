// Starting the game.
#include "game/juego.h"

#include <cctype>
#include <cstdio>

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/texto_fallo.h"
#include "game/config_wtf.h"
#include "platform/error.h"
#include "platform/ficheros.h"

namespace tvh {

// Builds the connector's environment: a copy of propio without the variables whose name starts
// with prefijo in any letter case, and with PATH cleaned. An empty prefijo drops nothing; without
// that test it would match every name.
std::map<std::string, std::string> entorno_conector(const std::map<std::string, std::string>& propio,
                                                    std::string_view prefijo) {
  std::map<std::string, std::string> r;
  const std::string pre = minusculas(prefijo);
  std::string nombre_path = "PATH", valor_path;
  for (const auto& [k, v] : propio) {
    if (!pre.empty() && minusculas(k).rfind(pre, 0) == 0) continue;
    if (minusculas(k) == "path") {
      // Windows ignores case in variable names, so the spelling found (Path, say) is kept; writing
      // PATH beside it would give two entries for one variable.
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
    // Empty pieces and launcher folders are left out, and separators go only between kept pieces:
    // "A;;B" becomes "A;B".
    if (!parte.empty() && parte.find("\\TORVENHOLD\\launcher-") == std::string::npos) {
      if (!limpio.empty()) limpio += ';';
      limpio += parte;
    }
    i = j + 1;
  }
  r[nombre_path] = limpio;
  return r;
}

namespace {
// "X:\..." or "\\server\...": a bare or relative name would be looked for beside
// the launcher (a player's Downloads) before the system's own.
bool ruta_absoluta_windows(const std::string& r) {
  // The separator after the colon is required: C:cmd.exe is relative to the current folder of
  // drive C and is refused.
  const bool unidad = r.size() >= 3 && std::isalpha(static_cast<unsigned char>(r[0])) && r[1] == ':' &&
                      (r[2] == '\\' || r[2] == '/');
  return unidad || r.starts_with("\\\\");
}
}  // namespace

std::string comspec_de(const std::map<std::string, std::string>& entorno) {
  std::string raiz_sistema;
  for (const auto& [k, v] : entorno) {
    const std::string nombre = minusculas(k);
    if (nombre == "comspec" && ruta_absoluta_windows(v)) return v;
    if (nombre == "systemroot" && ruta_absoluta_windows(v)) raiz_sistema = v;
  }
  if (!raiz_sistema.empty()) {
    if (raiz_sistema.back() != '\\') raiz_sistema += '\\';
    return raiz_sistema + "System32\\cmd.exe";
  }
  return "C:\\Windows\\System32\\cmd.exe";
}

std::string linea_conector(const std::string& comspec, const std::string& exe, const std::string& host,
                           const std::string& ruta_con) {
  const std::string destino = ruta_con.empty() ? "NUL" : "\"" + ruta_con + "\"";
  return "\"" + comspec + "\" /d /s /c \"\"" + exe + "\" --portal " + host + " > " + destino + " 2>&1\"";
}

std::optional<std::string> portal_inseguro(const std::string& host) {
  if (host.empty()) return std::string("direccion del servidor vacia");
  for (char c : host) {
    // Unsigned, or the bytes of a non-ASCII letter could be negative and be taken for control
    // characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::string("la direccion del servidor tiene caracteres de control");
    if (std::string_view("&|<>^%!\"()").find(c) != std::string_view::npos) {
      return std::string("la direccion del servidor tiene un caracter no permitido: ") + c;
    }
  }
  return std::nullopt;
}

// Finds the last line with anything but blanks, trimmed and led by a colon so that vigila can
// append it to its message. An empty or unreadable file gives an empty text, so the failure is
// still reported.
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

void vigila(Proceso& conector, const fs::path& ruta_con, ColaEventos& ev, Reloj& reloj,
            const std::function<bool()>& wow) {
  const double inicio = reloj.ahora();
  std::optional<double> fin_conector;
  while (reloj.ahora() - inicio < 90) {
    if (wow()) {
      ev.pon(ev::WowOk{});
      return;
    }
    if (std::optional<int> codigo = conector.termino()) {
      if (!fin_conector) fin_conector = reloj.ahora();
      if (*codigo != 0 || reloj.ahora() - *fin_conector > 10) {
        // Whatever it left behind goes with it: the game did not come.
        conector.mata();
        ev.pon(ev::WowFallo{"el conector se cerro (codigo " + std::to_string(*codigo) + ") sin abrir el juego" +
                            ultima_linea(ruta_con)});
        return;
      }
    }
    reloj.duerme(1.5);
  }
  // What the launcher started for a game that never came (the command processor,
  // the connector, a half-started game) would otherwise stay, and the next press
  // of JUGAR would add another.
  conector.mata();
  ev.pon(ev::WowFallo{"el juego no ha arrancado en 90 s"});
}

std::optional<Parada> falta_juego(const std::optional<fs::path>& raiz) {
  if (!raiz) return Parada{"Falta el juego: pulsa REPARAR", "no hay carpeta de instalación"};
  const fs::path retail = *raiz / "_retail_";
  for (const fs::path& f : {retail / ruta_de_utf8(BURRALIS_EXE), retail / "Wow.exe"}) {
    if (!es_fichero(f)) return Parada{"Falta el juego: pulsa REPARAR", "falta " + utf8_de_ruta(f)};
  }
  return std::nullopt;
}

std::optional<Parada> juego_abierto(const std::function<bool()>& wow_abierto) {
  if (!wow_abierto()) return std::nullopt;
  return Parada{"Cierra el juego antes de reparar o actualizar",
                "el juego está abierto (Wow.exe): no se repara ni se actualiza mientras siga en marcha"};
}

namespace {

// Where the connector's output can go: its log is the launcher's own file, so a
// link in its place is removed (the command processor would write through it);
// a pipe, a device or a folder there is left alone and the output goes nowhere,
// since opening a pipe without a reader would hold the connector's start.
fs::path salida_del_conector(const fs::path& salida, const FuncionLog& log) {
  switch (tipo_de(salida)) {
    case Tipo::nada:
    case Tipo::fichero:
      return salida;
    case Tipo::enlace:
      try {
        borra(salida);
        log("jugar: se quita el enlace '" + utf8_de_ruta(salida) + "' que estaba en el sitio del registro del conector");
        return salida;
      } catch (const std::exception& e) {
        log("jugar: " + texto_fallo(e));
        break;
      }
    case Tipo::carpeta:
    case Tipo::otro:
      break;
  }
  const std::string texto = "la salida del conector no se guarda: '" + utf8_de_ruta(salida) + "' no es un archivo normal";
  log("jugar: " + texto);
  std::fprintf(stderr, "%s\n", una_linea(texto).c_str());
  return {};
}

}  // namespace

std::variant<Parada, std::shared_ptr<Proceso>> arranca_juego(const fs::path& raiz, const std::string& host,
                                                              const Json& config_extra, const fs::path& salida,
                                                              Entorno& ent, const FuncionLog& log) {
  // The address goes into a command line that the command processor interprets:
  // anything it treats specially could run commands of its own.
  if (std::optional<std::string> motivo = portal_inseguro(host)) {
    return Parada{"No se pudo abrir el juego: " + *motivo, "portal rechazado: " + host + " (" + *motivo + ")"};
  }
  const fs::path retail = raiz / "_retail_";
  const fs::path exe = retail / ruta_de_utf8(BURRALIS_EXE);
  try {
    escribe_config_wtf(retail, host, config_extra.is_object() ? config_extra : Json::object(), log);
  } catch (const std::exception& e) {
    const std::string texto = "No se pudo escribir Config.wtf: " + texto_fallo(e);
    return Parada{texto, texto};
  }
  log("jugar: portal=" + host);
  const fs::path salida_propia = salida_del_conector(salida, log);
  const std::map<std::string, std::string> propio = ent.entorno_propio();
  OrdenConsola orden;
  orden.carpeta = retail;
  orden.entorno = entorno_conector(propio);
  orden.salida = salida_propia;
  orden.linea = linea_conector(comspec_de(propio), utf8_de_ruta(exe), host, utf8_de_ruta(salida_propia));
  orden.programa = exe;
  // As the command processor would split the unquoted address.
  orden.argumentos = {"--portal"};
  for (std::size_t i = 0; i < host.size();) {
    std::size_t j = host.find(' ', i);
    if (j == std::string::npos) j = host.size();
    if (j > i) orden.argumentos.push_back(host.substr(i, j - i));
    i = j + 1;
  }
  try {
    return std::shared_ptr<Proceso>(ent.inicia_consola(orden));
  } catch (const std::exception& e) {
    const std::string texto = "No se pudo abrir el juego: " + texto_fallo(e);
    return Parada{texto, texto};
  }
}

}  // namespace tvh
