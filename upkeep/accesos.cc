#include "upkeep/accesos.h"

#include "comun/ajustes.h"
#include "comun/formato.h"
#include "comun/lugares.h"
#include "comun/texto_fallo.h"
#include "platform/ficheros.h"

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

std::optional<std::string> crea_accesos(Entorno& ent, const std::string& hechos_para, const FuncionLog& log) {
  std::optional<fs::path> p = ent.exe_propio();
  if (!p || es_copia_de_prueba(*p)) return std::nullopt;
  const std::string texto = utf8_de_ruta(*p);
  if (hechos_para == texto) return std::nullopt;
  try {
    ResultadoProceso r = ent.ejecuta("powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", kGuion},
                                     {{"TVH_EXE", texto}}, 60);
    if (r.codigo == 0) {
      log("accesos directos creados -> " + texto);
      return texto;
    }
    log("accesos directos: fallo " + std::to_string(r.codigo) + " " + primeros(r.error, 200));
  } catch (const std::exception& e) {
    log("accesos directos: " + texto_fallo(e));
  }
  return std::nullopt;
}

}  // namespace tvh
