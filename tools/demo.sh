#!/usr/bin/env bash
# Fresh machine to a running launcher: installs what is needed, builds, prepares the
# demo store, serves it on 127.0.0.1 with a range-capable server and starts the
# launcher on it with a fresh install folder. With a display the window opens (press
# INSTALAR); without one it runs unattended (--auto) inside Xvfb, prints the outcome
# and saves a screenshot of the window.
#
#   tools/demo.sh             the launcher as built (no keys: it takes any manifest)
#   tools/demo.sh --firmado   signed manifests end to end: the launcher built with the
#                             test key (tests/soporte/claves/prueba_publica.pem), the
#                             demo store signed with its private half; without a
#                             display it then shows the same launcher refusing the
#                             unsigned store. A test build only: that private key is
#                             public, in this repository.
#
# Tests run it as it is with TVH_DEMO_BUILD (an existing build folder: nothing is
# installed or configured, only its targets built) and TVH_DEMO_CARPETA (where
# demo/ goes).
set -euo pipefail
cd "$(dirname "$0")/.."
firmado=0
case "${1:-}" in
  "") ;;
  --firmado) firmado=1 ;;
  *) echo "uso: $0 [--firmado]" >&2; exit 2 ;;
esac

build=${TVH_DEMO_BUILD:-build}
demo=${TVH_DEMO_CARPETA:-$PWD/demo}
objetivos=(TORVENHOLD-Launcher tvh-publica tvh-sirve)
[ "$firmado" -eq 1 ] && objetivos+=(tvh-lanzador-firmado)
if [ -z "${TVH_DEMO_BUILD:-}" ]; then
  tools/dependencias.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVH_WERROR=ON >/dev/null
fi
cmake --build "$build" --target "${objetivos[@]}"

lanzador=$build/app/TORVENHOLD-Launcher
tienda=$demo/tienda
if [ "$firmado" -eq 1 ]; then
  # The launcher with the test key, in a folder of its own (pictures beside it, as
  # where the build puts the launcher), and the store signed for it.
  mkdir -p "$demo/firmado"
  cp "$build/tests/app/tvh-lanzador-firmado" "$demo/firmado/TORVENHOLD-Launcher"
  rm -rf "$demo/firmado/assets"
  cp -r assets "$demo/firmado/assets"
  lanzador=$demo/firmado/TORVENHOLD-Launcher
  tienda=$demo/tienda-firmada
  tools/demo_store.sh "$build" "$tienda" --clave-privada tests/soporte/claves/prueba_privada.pem
else
  tools/demo_store.sh "$build" "$tienda"
fi
registro=$(dirname "$lanzador")/launcher.log

servidores=()
salidas=()
trap 'for p in ${servidores[@]+"${servidores[@]}"}; do kill "$p" 2>/dev/null || true; done
      rm -f ${salidas[@]+"${salidas[@]}"}' EXIT
# sirve CARPETA: serves it and sets $url.
sirve() {
  local salida
  salida=$(mktemp)
  salidas+=("$salida")
  "$build/tools/tvh-sirve" --carpeta "$1" --puerto 0 >"$salida" 2>&1 &
  servidores+=($!)
  for _ in $(seq 100); do
    grep -q 'http://' "$salida" && break
    sleep 0.1
  done
  url=$(grep -o 'http://[0-9.]*:[0-9]*/' "$salida" | head -n 1)
  [ -n "$url" ] || { cat "$salida"; echo "demo: el servidor no arrancó" >&2; exit 1; }
}
sirve "$tienda"
echo "demo: tienda servida en ${url}manifest.json"
[ "$firmado" -eq 1 ] && echo "demo: firmada (manifest.json.sig); el lanzador $lanzador solo acepta manifests firmados con la clave de prueba"

rm -rf "$demo/juego"
args=(--manifest "${url}manifest.json" --dir "$demo/juego" --sin-autoupdate)
if [ -n "${DISPLAY:-}" ]; then
  echo "demo: abre la ventana; pulsa INSTALAR y luego cierra la ventana"
  "$lanzador" "${args[@]}"
  exit 0
fi

echo "demo: sin pantalla: ejecución desatendida (--auto) dentro de Xvfb"
captura=$demo/captura.png
set +e
xvfb-run -a -s '-screen 0 1920x1080x24' bash -c '
  "$1" "${@:3}" --auto &
  pid=$!
  # The window sits at +460+153 on a 1920x1080 screen; keep the last picture
  # taken while it was up.
  while kill -0 $pid 2>/dev/null; do
    import -window root -crop 1000x620+460+153 +repage "$2.tmp.png" 2>/dev/null && mv "$2.tmp.png" "$2"
    sleep 0.3
  done
  wait $pid
' _ "$lanzador" "$captura" "${args[@]}"
codigo=$?
set -e
echo "demo: el lanzador terminó con código $codigo (0: todo verificado)"
tail -n 5 "$registro" | sed 's/^/  log: /'
if [ "$codigo" -eq 0 ] && diff -r "$tienda/files" "$demo/juego" --exclude=.tvh >/dev/null; then
  echo "demo: los ficheros instalados en $demo/juego son idénticos a los publicados"
fi
[ -f "$captura" ] && echo "demo: captura de la ventana en $captura"
if [ "$firmado" -eq 1 ] && [ "$codigo" -eq 0 ]; then
  # The same store without its signature: refused before anything is installed.
  sin_firma=$demo/tienda-sin-firma
  rm -rf "$sin_firma"
  mkdir -p "$sin_firma"
  ln -s "$tienda/files" "$sin_firma/files"
  cp "$tienda/manifest.json" "$sin_firma/manifest.json"
  sirve "$sin_firma"
  rm -rf "$demo/juego-sin-firma"
  set +e
  xvfb-run -a -s '-screen 0 1920x1080x24' "$lanzador" --manifest "${url}manifest.json" --dir "$demo/juego-sin-firma" \
    --sin-autoupdate --auto
  rechazo=$?
  set -e
  echo "demo: la misma tienda sin manifest.json.sig: código $rechazo (3: manifest rechazado)"
  grep "firma del manifest" "$registro" | tail -n 1 | sed "s/^/  log: /"
  if [ "$rechazo" -ne 3 ] || [ -e "$demo/juego-sin-firma/_retail_" ]; then
    echo "demo: el lanzador firmado aceptó una tienda sin firma" >&2
    exit 1
  fi
fi
exit "$codigo"
