// Desktop and Start-menu shortcuts to the launcher, made whenever it moved.
#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/lugares.h"
#include "comun/texto_fallo.h"
#include "platform/ficheros.h"
#include "ui/lanzador.h"

namespace tvh {

namespace {
// The executable's path reaches the script only through TVH_EXE, never through its
// text, so spaces and apostrophes in it cannot change what the script does.
constexpr const char* kGuion =
    "$w=New-Object -ComObject WScript.Shell; foreach($d in @([Environment]::GetFolderPath('Desktop'), "
    "[Environment]::GetFolderPath('Programs'))){ if(-not $d){continue}; $l=$w.CreateShortcut((Join-Path $d "
    "'TORVENHOLD.lnk')); $l.TargetPath=$env:TVH_EXE; $l.WorkingDirectory=(Split-Path $env:TVH_EXE); "
    "$l.IconLocation=$env:TVH_EXE + ',0'; $l.Description='TORVENHOLD Launcher'; $l.Save() }";
}  // namespace

void Lanzador::crea_accesos() {
  std::optional<fs::path> p = ent_.exe_propio();
  if (!p) return;
  if (es_copia_de_prueba(*p) || args.tiene("auto")) return;
  const std::string texto = utf8_de_ruta(*p);
  if (cfg_texto("acceso_exe") == texto) return;
  try {
    ResultadoProceso r = ent_.ejecuta("powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", kGuion},
                                      {{"TVH_EXE", texto}}, 60);
    if (r.codigo == 0) {
      pon_cfg("acceso_exe", texto);
      log("accesos directos creados -> " + texto);
    } else {
      log("accesos directos: fallo " + std::to_string(r.codigo) + " " + primeros(r.error, 200));
    }
  } catch (const std::exception& e) {
    log("accesos directos: " + texto_fallo(e));
  }
}

}  // namespace tvh
