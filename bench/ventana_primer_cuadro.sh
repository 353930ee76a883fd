#!/usr/bin/env bash
# Time from the launcher's process start to the first frame of its window, under a
# virtual display of its own: one untimed warm-up start, then N timed starts, each
# printed, and their median.
#
#   bench/ventana_primer_cuadro.sh [--build DIR] [--veces N] [--otro LANZADOR]
#
# --build DIR      build folder holding app/TORVENHOLD-Launcher and
#                  bench/bench_primer_cuadro (default: build)
# --veces N        timed starts per launcher (default: 5)
# --otro LANZADOR  a second launcher executable (another build) timed in turns with
#                  the first, start for start, so that both meet the same load
#
# Each launcher runs from a scratch copy beside the assets, so its settings file and
# log stay there; the manifest address answers nothing (port 9 refuses), the window
# must come up anyway. The launcher keeps a single-instance port while it lives, so
# starts are sequential and each one is ended (SIGKILL) once its frame is seen.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
veces=5
otro=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --veces) veces=$2; shift 2 ;;
    --otro) otro=$2; shift 2 ;;
    *) echo "uso: $0 [--build DIR] [--veces N] [--otro LANZADOR]" >&2; exit 2 ;;
  esac
done

medidor=$build/bench/bench_primer_cuadro
[ -x "$medidor" ] || { echo "falta $medidor: cmake --build $build --target bench_primer_cuadro" >&2; exit 1; }
[ -x "$build/app/TORVENHOLD-Launcher" ] || { echo "falta $build/app/TORVENHOLD-Launcher" >&2; exit 1; }

# Without a display of its own, the script runs itself again inside Xvfb.
if [ -z "${TVH_PANTALLA_PROPIA:-}" ]; then
  export TVH_PANTALLA_PROPIA=1
  # -noreset: the server would otherwise reset between two starts (each start's
  # measure is the last client to leave) and refuse the next one for a moment.
  exec xvfb-run -a -s '-screen 0 1920x1080x24 -noreset' "$0" --build "$build" --veces "$veces" ${otro:+--otro "$otro"}
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvh-bench-ventana-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prepara() {  # carpeta lanzador
  mkdir -p "$1"
  cp "$2" "$1/TORVENHOLD-Launcher"
  cp -r assets "$1/assets"
}
nombres=(este)
prepara "$scratch/este" "$build/app/TORVENHOLD-Launcher"
if [ -n "$otro" ]; then
  nombres+=(otro)
  prepara "$scratch/otro" "$otro"
fi

# Another launcher on this machine holds the single-instance port, or a closed
# connection still lingers on it (TIME_WAIT after a test run): a start now would
# spend a second or more on the lock and measure that.
espera_puerto() {
  local i
  for ((i = 0; i < 900; i++)); do
    [ -z "$(ss -Htan 'sport = :51574')" ] && return 0
    [ "$i" -eq 0 ] && echo "(el puerto 51574 está en uso: se espera a que quede libre)" >&2
    sleep 0.1
  done
  echo "el puerto 51574 sigue en uso tras 90 s" >&2
  exit 1
}

arranca() {  # nombre -> "primer_cuadro_ms X mapeada_ms Y"
  espera_puerto
  "$medidor" --titulo "TORVENHOLD Launcher" -- "$scratch/$1/TORVENHOLD-Launcher" --sin-autoupdate \
    --dir "$scratch/juego" --manifest http://127.0.0.1:9/manifest.json 2>>"$scratch/$1/salida.txt"
}

echo "carga al empezar: $(cut -d' ' -f1-3 /proc/loadavg) en $(nproc) núcleos"
for n in "${nombres[@]}"; do arranca "$n" >/dev/null; done  # warm-up: page cache, font cache
declare -A tiempos
for ((i = 1; i <= veces; i++)); do
  for n in "${nombres[@]}"; do
    linea=$(arranca "$n")
    echo "$n #$i: $linea"
    tiempos[$n]+="$(echo "$linea" | awk '{print $2}') "
  done
done
for n in "${nombres[@]}"; do
  # shellcheck disable=SC2086
  mediana=$(printf '%s\n' ${tiempos[$n]} | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}')
  echo "$n: mediana primer cuadro $mediana ms ($veces arranques)"
done
echo "carga al terminar: $(cut -d' ' -f1-3 /proc/loadavg)"
