#!/usr/bin/env bash
# The Windows window's screenshots in docs/ that show the download speed limit's
# line: the launcher built by tools/compila_windows.sh, under Wine on a virtual
# display at 96 and at 144 DPI (a laptop at 150 %), installing a 40 MiB store that
# tvh-sirve (the Linux build) serves on loopback, with `limite_descarga_kib` 1953
# (2,0 MB/s) in its settings. Each picture is taken a few seconds into the
# download, cropped to the client area (as docs/captura-windows.png).
#   tools/capturas_windows.sh   writes docs/captura-limite-96ppp.png, docs/captura-limite-144ppp.png
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$PWD
t=$(mktemp -d /tmp/tvh-capturas.XXXXXX)
servidor=
trap '[ -n "$servidor" ] && kill "$servidor" 2>/dev/null; rm -rf "$t"' EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

mkdir -p "$t/srv/files/_retail_/Data"
head -c $((24 * 1048576)) /dev/urandom >"$t/srv/files/_retail_/Data/grande.pak"
for i in $(seq 1 16); do head -c 1048576 /dev/urandom >"$t/srv/files/_retail_/Data/p$i.bin"; done
build/tools/tvh-publica --carpeta "$t/srv/files" --salida "$t/srv/manifest.json" --base-url files/ --version 12.1.0 \
  --trozo 4194304 >/dev/null 2>&1
build/tools/tvh-sirve --carpeta "$t/srv" --puerto 0 >"$t/sirve.out" 2>&1 &
servidor=$!
for _ in $(seq 100); do grep -q 'http://' "$t/sirve.out" && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.]*:[0-9]*/' "$t/sirve.out" | head -n 1)manifest.json

for ppp in 96 144; do
  export WINEPREFIX="$t/wine-$ppp"
  mkdir -p "$t/bin-$ppp" "$WINEPREFIX"
  cp build-win/app/TORVENHOLD-Launcher.exe "$t/bin-$ppp/"
  echo '{"limite_descarga_kib": 1953}' >"$t/bin-$ppp/launcher_config.json"
  ancho=$((1000 * ppp / 96)) alto=$((620 * ppp / 96))
  salida="$raiz/docs/captura-limite-${ppp}ppp.png"
  xvfb-run -a -s '-screen 0 1920x1080x24' bash -c '
    set -e
    wineserver -p
    wine cmd /c ver </dev/null >/dev/null 2>&1 || true
    wine reg add "HKCU\Control Panel\Desktop" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
    wine reg add "HKCU\Software\Wine\Fonts\Replacements" /v "Palatino Linotype" /t REG_SZ /d P052 /f >/dev/null 2>&1
    wine reg add "HKCU\Software\Wine\AppDefaults\TORVENHOLD-Launcher.exe\X11 Driver" /v Managed /t REG_SZ /d N /f \
      >/dev/null 2>&1
    wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
    wine "$2/TORVENHOLD-Launcher.exe" --auto --sin-autoupdate --dir "$(winepath -w "$2/juego")" --manifest "$3" \
      </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 300); do grep -q " descarga: " "$2/launcher.log" 2>/dev/null && break; sleep 0.1; done
    sleep 6
    # The window with the frame and caption Wine draws round it (no window
    # manager): the client area is the bottom-centred ancho x alto of it, the
    # frame being as wide at the sides as at the bottom.
    import -window "TORVENHOLD Launcher" "$4.ventana.png"
    read -r w h < <(identify -format "%w %h\n" "$4.ventana.png")
    borde=$(((w - $5) / 2))
    convert "$4.ventana.png" -crop "${5}x${6}+$borde+$((h - borde - $6))" +repage "$4"
    rm -f "$4.ventana.png"
    kill $pid 2>/dev/null || true
    wineserver -k || true
  ' _ "$ppp" "$t/bin-$ppp" "$url" "$salida" "$ancho" "$alto"
  echo "capturas_windows: $salida"
done
