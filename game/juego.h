// Starting the game through the connector and watching it come up.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "comun/configuracion.h"
#include "comun/entorno.h"
#include "comun/eventos.h"
#include "platform/consola.h"
#include "platform/reloj.h"

namespace tvh {

namespace fs = std::filesystem;

// Prefix of the variables our own packaging run time sets. A native build has no
// such run time, so nothing is dropped; the filter stays for builds that have one.
inline constexpr std::string_view PREFIJO_EMPAQUETADO = "";

// The connector's environment: the launcher's own, without the packaging run
// time's variables (prefix compared without regard to case) and with PATH cleaned
// of empty entries and of the launcher's temporary unpack folders.
std::map<std::string, std::string> entorno_conector(const std::map<std::string, std::string>& propio,
                                                    std::string_view prefijo = PREFIJO_EMPAQUETADO);
// The command processor: ComSpec (name without regard to case) when it is a full
// path, else cmd.exe in System32 under SystemRoot, else the default.
std::string comspec_de(const std::map<std::string, std::string>& entorno);
// "<comspec>" /d /s /c ""<exe>" --portal <host> > "<log>" 2>&1"; the output goes
// to NUL when `ruta_con` is empty.
std::string linea_conector(const std::string& comspec, const std::string& exe, const std::string& host,
                           const std::string& ruta_con);
// Why a portal address cannot go into a command line the command processor
// interprets; none when it is safe.
std::optional<std::string> portal_inseguro(const std::string& host);

// The tail shown after a connector failure: ": " and the first 120 characters of
// the last non-blank line of the file, or "" when there is none.
std::string ultima_linea(const fs::path& ruta);

// Why the game does not start: the status the player reads and the reason logged
// after "jugar: ".
struct Parada {
  std::string a_la_vista;
  std::string motivo;
};

// The game's two programs under `raiz`; none when both are there.
std::optional<Parada> falta_juego(const std::optional<fs::path>& raiz);

// Files the running game holds open cannot be replaced, and a download or a repair
// would meet them as rename failures after long waits: the stop such a job makes
// while the game runs (`wow_abierto`, the watch's own question); none when it
// does not.
std::optional<Parada> juego_abierto(const std::function<bool()>& wow_abierto);

// Writes Config.wtf (with the manifest's `config_extra` keys) and starts the
// connector for `host`, its output going to `salida`; the started connector, or
// why not. The terms must already be accepted.
std::variant<Parada, std::shared_ptr<Proceso>> arranca_juego(const fs::path& raiz, const std::string& host,
                                                              const Json& config_extra, const fs::path& salida,
                                                              Entorno& ent, const FuncionLog& log);

// Waits up to 90 s for the game; posts exactly one of wow_ok or wow_fallo.
// `wow` answers whether the game runs; `conector` is the started process, ended
// with what it started (`Proceso::mata`) when the game never came.
void vigila(Proceso& conector, const fs::path& ruta_con, ColaEventos& ev, Reloj& reloj,
            const std::function<bool()>& wow);

}  // namespace tvh
