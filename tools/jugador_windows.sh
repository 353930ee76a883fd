#!/usr/bin/env bash
# The Windows tests that need Windows as a player has it: Wine run as an ordinary
# user (run as root it ignores read-only files, which map to Unix permissions) at
# 144 DPI (a laptop at 150 %), in a Wine prefix and on a virtual display of their
# own. tools/compila_windows.sh --pruebas runs it after the main suite; as root it
# makes the user "tvhjugador" and runs Wine as that user.
#   tools/jugador_windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
prefijo=$PWD/build-win/wine-jugador
export WINEDEBUG=-all
# Nor does Wine mirror a shortcut a test makes into the host's menus (winemenubuilder).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ "${1:-}" = "--dentro" ]; then
  export WINEPREFIX=$prefijo TVH_JUGADOR=1
  wineserver -k 2>/dev/null || true
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Palatino Linotype' /t REG_SZ /d P052 /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\AppDefaults\TORVENHOLD-Launcher.exe\X11 Driver' /v Managed /t REG_SZ /d N /f \
    >/dev/null 2>&1
  # Wine's desktop process, started here, holds no test's output.
  wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
  fallos=0
  for prueba in \
    "build-win/tests/platform/ficheros_test.exe --gtest_filter=FicherosWin32.*" \
    "build-win/tests/ui/escala_win32_test.exe" \
    "build-win/tests/ui/lanzador_ventana_test.exe" \
    "build-win/tests/app/lanzador_win32_test.exe --gtest_filter=LanzadorWin32Jugador.*"; do
    echo "== jugador: $prueba"
    # shellcheck disable=SC2086
    wine $prueba || fallos=1
  done
  exit "$fallos"
fi

como=()
if [ "$(id -u)" -eq 0 ]; then
  usuario=tvhjugador
  id -u "$usuario" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$usuario"
  como=(runuser -u "$usuario" --)
  mkdir -p "$prefijo"
  chown "$usuario": "$prefijo"
fi
"${como[@]}" xvfb-run -a -s '-screen 0 1920x1080x24' bash "$PWD/tools/jugador_windows.sh" --dentro
