#!/usr/bin/env bash
# The README's way to try signed manifests, run as written: tools/demo.sh --firmado
# on an existing build, without a display. It must install from the signed demo
# store and see the same store without its signature refused.
set -euo pipefail
build=$(realpath "$1")
raiz=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
set +e
salida=$(cd "$raiz" && env -u DISPLAY TVH_DEMO_BUILD="$build" TVH_DEMO_CARPETA="$tmp/demo" tools/demo.sh --firmado 2>&1)
codigo=$?
set -e
fallo() { printf '%s\n' "$salida" | tail -n 40; echo "demo_firmado: $1" >&2; exit 1; }
[ "$codigo" -eq 0 ] || fallo "tools/demo.sh --firmado terminó con $codigo"
for esperado in "el lanzador terminó con código 0" "son idénticos a los publicados" \
                "sin manifest.json.sig: código 3" "firma del manifest no válida"; do
  printf '%s\n' "$salida" | grep -qF "$esperado" || fallo "falta «$esperado»"
done
[ -s "$tmp/demo/tienda-firmada/manifest.json.sig" ] || fallo "la tienda no está firmada"
echo "demo_firmado: bien"
