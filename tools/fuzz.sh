#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) into build-fuzz/
# and runs each one for the given seconds (default 60) over a copy of its seeds,
# as many at once as there are cores. Exits non-zero when any target found a
# crash, a leak, a time-out or an out-of-memory, and names the input that did it.
#   tools/fuzz.sh [segundos]
#   tools/fuzz.sh --compila    build only
set -euo pipefail
cd "$(dirname "$0")/.."
segundos="${1:-60}"
objetivos=(manifest ajustes cache estado_trozos config_wtf args firma mapa)
# A third of the time for a target whose coverage stops growing within its first
# seconds: the command line's (3 s into a minute's run, measured; the others still
# found new edges in the last tenth of theirs).
declare -A un_tercio=([args]=1)

tools/dependencias.sh --fuzz
# Assertions on; optimised lightly and with line tables only, as libFuzzer advises:
# full debug information makes each sanitized file about a third slower to compile,
# and stack traces need no more.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DTVH_FUZZ=ON -DTVH_TESTS=OFF -DTVH_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "${objetivos[@]/#/fuzz-}"
[ "$segundos" = "--compila" ] && exit 0

# Corpora and findings live in the build folder: the committed seeds are never
# written to. The targets' scratch folders go to memory when it can: on a disk the
# targets that write files ran five to ten times slower.
trabajo="$PWD/build-fuzz/ejecucion"
rm -rf "$trabajo"
mkdir -p "$trabajo"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=$(mktemp -d /dev/shm/tvh-fuzz.XXXXXX)
else
  TMPDIR="$trabajo/tmp"
  mkdir -p "$TMPDIR"
fi
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

corre() {
  local t="$1" d="$trabajo/$1" s="$segundos"
  [ -n "${un_tercio[$1]:-}" ] && s=$(((segundos + 2) / 3))
  mkdir -p "$d/corpus" "$d/hallazgos"
  cp fuzz/semillas/"$t"/* "$d/corpus/"
  local rc=0 diccionario=()
  [ -f fuzz/"$t".dict ] && diccionario=(-dict=fuzz/"$t".dict)
  build-fuzz/fuzz/fuzz-"$t" -max_total_time="$s" -timeout=10 -rss_limit_mb=2048 "${diccionario[@]}" \
    -print_final_stats=1 -artifact_prefix="$d/hallazgos/" "$d/corpus" >"$d/salida.txt" 2>&1 || rc=$?
  echo "$rc" >"$d/rc"
}

paralelo=$(nproc)
echo "fuzz: ${#objetivos[@]} objetivos, ${segundos} s cada uno (${!un_tercio[*]}: un tercio), ${paralelo} a la vez"
for t in "${objetivos[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$paralelo" ]; do wait -n || true; done
  corre "$t" &
done
wait

fallos=0
for t in "${objetivos[@]}"; do
  d="$trabajo/$t"
  ejecuciones=$(sed -n 's/^stat::number_of_executed_units: *//p' "$d/salida.txt" | tail -n 1)
  if [ "$(cat "$d/rc" 2>/dev/null || echo 1)" -eq 0 ] && [ -z "$(ls -A "$d/hallazgos")" ]; then
    echo "fuzz: $t: bien (${ejecuciones:-?} entradas, corpus de $(ls "$d/corpus" | wc -l))"
    continue
  fi
  fallos=1
  echo "fuzz: $t: FALLO (salida entera en $d/salida.txt)"
  grep -E -A 30 '^==[0-9]+==|runtime error|deadly signal|^MS:' "$d/salida.txt" | head -n 60 || tail -n 40 "$d/salida.txt"
  for f in "$d/hallazgos"/*; do
    [ -e "$f" ] && echo "fuzz: $t: entrada que falla: $f"
  done
done
exit "$fallos"
