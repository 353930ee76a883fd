/*
 * Finds the launcher's executable, resources and settings folder. The settings folder builds on
 * exe_propio and takes the image's folder when no executable is found; a trial write then decides
 * between that and a per-user folder.
 */
#include "comun/lugares.h"

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "platform/ficheros.h"
#include "platform/sistema.h"

namespace tvh {

bool empaquetado() { return true; }

namespace {

fs::path carpeta_recursos() {
  fs::path img = imagen_proceso();
  return img.empty() ? fs::current_path() : img.parent_path();
}

bool es_exe(const fs::path& p) {
  return minusculas(utf8_de_ruta(p.extension())) == ".exe";
}

}  // namespace

fs::path recurso(const std::string& rel) { return carpeta_recursos() / ruta_de_utf8(rel); }

std::optional<fs::path> exe_propio() {
  if (!empaquetado()) return std::nullopt;
  // The command line names the file the player started; the image may be a
  // temporary copy unpacked by a self-extracting package.
  fs::path candidatos[2];
  if (!argumentos_proceso().empty()) candidatos[0] = ruta_de_utf8(argumentos_proceso()[0]);
  candidatos[1] = imagen_proceso();
  for (const fs::path& c : candidatos) {
    if (c.empty()) continue;
    std::error_code ec;
    // A relative name is resolved against the current directory, so the result can change if the
    // process changes it.
    fs::path abs = fs::weakly_canonical(fs::absolute(c, ec), ec);
    if (ec) continue;
    if (es_fichero(abs) && es_exe(abs)) return abs;
  }
  return std::nullopt;
}

fs::path carpeta_config() {
  std::optional<fs::path> exe = exe_propio();
  fs::path base = exe ? exe->parent_path() : carpeta_recursos();
  try {
    // Writing and deleting a real file is the test; an exception from either step leads to the
    // fallback below.
    fs::path prueba = base / ".escritura_test";
    escribe_fichero(prueba, "x");
    borra(prueba);
    return base;
  } catch (...) {
  }
  std::optional<std::string> appdata = variable_entorno("APPDATA");
  fs::path raiz = appdata ? ruta_de_utf8(*appdata) : carpeta_personal();
  fs::path carpeta = raiz / std::string(APP_NOMBRE);
  fs::create_directories(carpeta);
  return carpeta;
}

bool es_copia_de_prueba(const fs::path& exe) {
  // Only the file name counts: "Prueba2.exe" matches, "prueba/launcher.exe" does not.
  return minusculas(utf8_de_ruta(exe.filename())).find("prueba") != std::string::npos;
}

}  // namespace tvh
