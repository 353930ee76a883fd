#!/usr/bin/env bash
# Includes run one way: a folder may include its own headers and those of the
# folders below it, never a folder above it or a sibling.
#   platform < comun < engine < game, upkeep < ui < app
# Prints every include that breaks the order and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A piso=([platform]=0 [comun]=1 [engine]=2 [game]=3 [upkeep]=3 [ui]=4 [app]=5)
fallos=0
for carpeta in "${!piso[@]}"; do
  while IFS=: read -r fichero linea texto; do
    incluida=${texto#*\"}
    incluida=${incluida%%/*}
    [ -n "${piso[$incluida]+x}" ] || continue
    if [ "$incluida" != "$carpeta" ] && [ "${piso[$incluida]}" -ge "${piso[$carpeta]}" ]; then
      echo "$fichero:$linea: $carpeta no puede incluir $incluida: ${texto}"
      fallos=$((fallos + 1))
    fi
  done < <(grep -Hn '^#include "' -r "$carpeta" --include='*.h' --include='*.cc' || true)
done
# The session runs without a window (tvh-instala drives it): in ui/, only the
# window's own files (lanzador, boton) include the window.
while IFS=: read -r fichero linea texto; do
  case "$fichero" in ui/lanzador.* | ui/boton.*) continue ;; esac
  echo "$fichero:$linea: la sesión no incluye la ventana: ${texto}"
  fallos=$((fallos + 1))
done < <(grep -Hn -E '^#include "(platform/ventana|ui/lanzador|ui/boton)\.h"' -r ui --include='*.h' --include='*.cc' || true)
if [ "$fallos" -gt 0 ]; then
  echo "comprueba_capas: $fallos include(s) contra el orden de las capas" >&2
  exit 1
fi
echo "comprueba_capas: bien"
