// The install folder as a player chooses it, looked at before it is kept: where it
// really is, whether the launcher can write there, whether the game could start
// from it, and whether Windows or a sync service treats it specially.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tvh {

namespace fs = std::filesystem;

// The folder as typed or given (`--dir` may be relative), made absolute and
// without "." or ".." parts or a closing separator.
fs::path carpeta_absoluta(const std::string& texto);

// Why nothing can be written in `carpeta`, or none when it can: a small file is
// written and deleted there. A folder that does not exist yet is made for the
// probe, with its missing parents, and removed again.
std::optional<std::string> prueba_escritura(const fs::path& carpeta);

// The command processor that starts the game's connector knows no path longer than
// 259 characters, and the connector lies at "<carpeta>\_retail_\Burralis Game
// Launcher.exe": a longer install folder would install and never play.
std::size_t largo_maximo_carpeta();
// Why the game could not start from `carpeta` (counted as Windows counts, in UTF-16
// units); none when it can.
std::optional<std::string> carpeta_demasiado_larga(const fs::path& carpeta);

// Places a player may pick that work badly for a 130 GB client.
enum class AvisoCarpeta {
  ninguno,
  archivos_de_programa,  // only an administrator may write there, so every update fails
  onedrive,              // uploaded whole to the cloud, and files made online-only
};
// Which one `carpeta` lies in (or is), by the environment's ProgramFiles,
// ProgramFiles(x86), ProgramW6432, OneDrive, OneDriveConsumer and OneDriveCommercial
// (names without regard to case).
AvisoCarpeta aviso_carpeta(const fs::path& carpeta, const std::map<std::string, std::string>& entorno);
// The question the player is asked before such a folder is kept.
std::string pregunta_aviso(AvisoCarpeta aviso, const std::string& carpeta);
// The same in a few words, for a status line: "está dentro de OneDrive".
std::string motivo_aviso(AvisoCarpeta aviso);

}  // namespace tvh
