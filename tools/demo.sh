#!/usr/bin/env bash
# Fresh machine to a running install: installs what is needed, builds, prepares the
# demo store, serves it on 127.0.0.1 with a range-capable server and installs the
# demo client from it into a fresh folder with the content engine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/dependencias.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVH_WERROR=ON >/dev/null
cmake --build build --target tvh-publica tvh-sirve tvh-instala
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
set +e
build/tools/tvh-instala --manifest "${url}manifest.json" --dir demo/juego --log demo/launcher.log
codigo=$?
set -e
echo "demo: tvh-instala terminó con código $codigo; cliente en demo/juego, registro en demo/launcher.log"
if [ "$codigo" -eq 0 ] && diff -r demo/tienda/files demo/juego --exclude=.tvh >/dev/null; then
  echo "demo: todos los ficheros son idénticos a los publicados"
fi
exit "$codigo"
