#!/usr/bin/env bash
# Builds the Windows x86-64 programs and their tests with mingw-w64 into build-win/
# (static executables: nothing ships beside them but what Windows has).
#   tools/compila_windows.sh            build only
#   tools/compila_windows.sh --pruebas  build, then run every test under Wine, and
#                                       the player's cases (tools/jugador_windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
pruebas=0
[ "${1:-}" = "--pruebas" ] && pruebas=1

tools/dependencias.sh --windows

# A prefix of our own, so the tests see the same fresh Windows on every machine;
# no Mono or Gecko prompts, no debug chatter.
export WINEPREFIX="$PWD/build-win/wine"
export WINEDEBUG=-all
# Nor does Wine mirror a shortcut a test makes into the host's menus (winemenubuilder).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
# One persistent server for the whole run: each test process then starts in
# milliseconds instead of seconds (tests are discovered at build time, so it is
# needed while building too).
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c ver >/dev/null 2>&1 || true
# The window's font as a player's Windows has it (a URW Palladio face stands in),
# and, with no window manager on the virtual display, the launcher's window placed
# where it asks to be, as on a desktop.
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Palatino Linotype' /t REG_SZ /d P052 /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\AppDefaults\TORVENHOLD-Launcher.exe\X11 Driver' /v Managed /t REG_SZ /d N /f \
  >/dev/null 2>&1

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVH_WERROR=ON
cmake --build build-win
echo "compila_windows: $(ls build-win/tools/*.exe | xargs -n1 basename | tr '\n' ' ')en build-win/tools"

if [ "$pruebas" -eq 1 ]; then
  # The server of the build knew no display; the tests get one for the whole run.
  # Wine's desktop process, started by the first program that asks for the desktop,
  # lives as long as the server and keeps that program's output open: started
  # here, it holds no test's output, so CTest never waits on it.
  wineserver -k 2>/dev/null || true
  set +e
  xvfb-run -a -s '-screen 0 1920x1080x24' bash -c \
    'wineserver -p &&
     wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1;
     ctest --test-dir build-win --output-on-failure -j2; r=$?; wineserver -k; exit $r'
  r=$?
  # Windows as a player has it: an ordinary user's Wine (read-only files) at 144 DPI.
  tools/jugador_windows.sh
  r2=$?
  set -e
  [ "$r" -eq 0 ] && [ "$r2" -eq 0 ]
fi
