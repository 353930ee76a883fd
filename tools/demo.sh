#!/usr/bin/env bash
# Fresh machine to a running launcher: installs what is needed, builds, prepares the
# demo store, serves it on 127.0.0.1 with a range-capable server and starts the
# launcher on it with a fresh install folder. With a display the window opens (press
# INSTALAR); without one it runs unattended (--auto) inside Xvfb, prints the outcome
# and saves a screenshot of the window.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/dependencias.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVH_WERROR=ON >/dev/null
cmake --build build --target TORVENHOLD-Launcher tvh-publica tvh-sirve
tools/demo_store.sh build demo/tienda

salida=$(mktemp)
build/tools/tvh-sirve --carpeta demo/tienda --puerto 0 >"$salida" 2>&1 &
servidor=$!
trap 'kill $servidor 2>/dev/null || true; rm -f "$salida"' EXIT
for _ in $(seq 100); do
  grep -q 'http://' "$salida" && break
  sleep 0.1
done
url=$(grep -o 'http://[0-9.]*:[0-9]*/' "$salida" | head -n 1)
[ -n "$url" ] || { cat "$salida"; echo "demo: el servidor no arrancó" >&2; exit 1; }
echo "demo: tienda servida en ${url}manifest.json"

rm -rf demo/juego
lanzador=build/app/TORVENHOLD-Launcher
args=(--manifest "${url}manifest.json" --dir "$PWD/demo/juego" --sin-autoupdate)
if [ -n "${DISPLAY:-}" ]; then
  echo "demo: abre la ventana; pulsa INSTALAR y luego cierra la ventana"
  "$lanzador" "${args[@]}"
  exit 0
fi

echo "demo: sin pantalla: ejecución desatendida (--auto) dentro de Xvfb"
mkdir -p demo
captura=$PWD/demo/captura.png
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
tail -n 5 build/app/launcher.log | sed 's/^/  log: /'
if [ "$codigo" -eq 0 ] && diff -r demo/tienda/files demo/juego --exclude=.tvh >/dev/null; then
  echo "demo: los ficheros instalados en demo/juego son idénticos a los publicados"
fi
[ -f "$captura" ] && echo "demo: captura de la ventana en $captura"
exit "$codigo"
