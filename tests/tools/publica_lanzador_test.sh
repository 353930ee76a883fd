#!/usr/bin/env bash
# The release script refuses placeholder values in comun/ajustes.h and names each
# one; real values, or a test build, pass. Only its check runs here (--comprueba):
# the release build itself is not repeated.
set -uo pipefail
raiz=$(cd "$(dirname "$0")/../.." && pwd)
script="$raiz/tools/publica_lanzador.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fallos=0
falla() { echo "FALLO: $*"; fallos=1; }

# The tree as it is: every placeholder named, with its value.
errores=$("$script" --comprueba 2>&1 >/dev/null); codigo=$?
[ "$codigo" -eq 1 ] || falla "con valores de ejemplo salió con $codigo"
for linea in "SERVER_HOST = logon.torvenhold.example" \
  "MANIFEST_URLS = https://descargas.torvenhold.example/manifest.json" \
  "BURRALIS_EULA = https://burralis.example/legal/eula" \
  "BURRALIS_ANTICHEAT = https://burralis.example/legal/anti-cheating"; do
  grep -qF -- "$linea" <<<"$errores" || falla "no nombra: $linea"
done
"$script" --comprueba --prueba >/dev/null 2>&1 || falla "--prueba no admite los valores de ejemplo"

# An operator's settings: real hosts pass; one left behind is the only one named.
mkdir -p "$tmp/comun"
sed -e 's/logon\.torvenhold\.example/logon.torvenhold.es/' -e 's/descargas\.torvenhold\.example/descargas.torvenhold.es/' \
  -e 's/burralis\.example/burralis.com/g' "$raiz/comun/ajustes.h" >"$tmp/comun/ajustes.h"
salida=$(TVH_RAIZ_AJUSTES="$tmp" "$script" --comprueba 2>&1) || falla "valores reales rechazados: $salida"
grep -q "sin claves del manifest" <<<"$salida" || falla "no avisa de que no hay claves: $salida"
sed -i 's/logon\.torvenhold\.es/Logon.Test/' "$tmp/comun/ajustes.h"
errores=$(TVH_RAIZ_AJUSTES="$tmp" "$script" --comprueba 2>&1 >/dev/null) && falla "un host .test pasó"
grep -qF "SERVER_HOST = Logon.Test" <<<"$errores" || falla "no nombra el host que queda: $errores"
[ "$(grep -c ' = ' <<<"$errores")" -eq 1 ] || falla "nombra de más: $errores"

[ "$fallos" -eq 0 ] && echo "publica_lanzador: correcto"
exit "$fallos"
