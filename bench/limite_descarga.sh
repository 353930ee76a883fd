#!/usr/bin/env bash
# The download speed limit, measured end to end: a 40 MiB client (one 24 MiB file in
# 4 MiB chunks and sixteen of 1 MiB) served on loopback by tvh-sirve, installed by
# tvh-instala --limite-kib N and by the launcher (--auto, `limite_descarga_kib` in
# its settings, inside Xvfb), each also without a limit. Prints each time and its
# ratio to bytes / limit.
#
#   bench/limite_descarga.sh [--build DIR] [--kib 4096]
#
# Run it in a network namespace of its own when other launchers may be running
# (the launcher takes the single-instance port). Last, the speed the launcher's
# window shows under the limit (bench_limite_ventana: the real Tk window and its
# session in process, its detail line read every half second).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
kib=4096
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --kib) kib=$2; shift 2 ;;
    *) echo "uso: $0 [--build DIR] [--kib N]" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tvh-bench-limite-XXXXXX")
servidor=
trap '[ -n "$servidor" ] && kill $servidor 2>/dev/null; rm -rf "$tmp"' EXIT INT TERM
cd "$tmp"

mkdir -p srv/files/Data
head -c $((24 * 1048576)) /dev/urandom >srv/files/Data/grande.pak
for i in $(seq 1 16); do head -c 1048576 /dev/urandom >"srv/files/Data/p$i.bin"; done
bytes=$(find srv/files -type f -printf '%s\n' | awk '{s += $1} END {print s}')
"$build/tools/tvh-publica" --carpeta srv/files --salida srv/manifest.json --base-url files/ --version 1 \
  --trozo 4194304 >/dev/null 2>&1
"$build/tools/tvh-sirve" --carpeta srv --puerto 0 >sirve.out 2>&1 &
servidor=$!
for _ in $(seq 100); do grep -q 'http://' sirve.out && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.]*:[0-9]*/' sirve.out | head -n 1)manifest.json

ideal=$(echo "scale=3; $bytes / ($kib * 1024)" | bc)
echo "limite_descarga: $bytes bytes a $kib KiB/s: ideal $ideal s"
ahora() { date +%s.%N; }
# What, limit, seconds; the same without a limit, which is the cost of everything
# else the program does (start, checks, the window).
informa() {
  if [ "$2" -gt 0 ]; then
    echo "  $1 con límite: $3 s; ratio (tiempo - tiempo sin límite)/ideal = $(echo "scale=3; ($3 - $4) / $ideal" | bc)" \
      "(esperado 0.85-1.15)"
  else
    echo "  $1 sin límite: $3 s"
  fi
}
sin=0
for k in 0 "$kib"; do
  rm -rf juego
  t0=$(ahora)
  "$build/tools/tvh-instala" --manifest "$url" --dir juego --log instala.log --limite-kib "$k" >/dev/null
  t=$(echo "$(ahora) - $t0" | bc)
  informa tvh-instala "$k" "$t" "$sin"
  sin=$t
  diff -r srv/files juego --exclude=.tvh >/dev/null || { echo "limite_descarga: la instalación difiere" >&2; exit 1; }
done
sin=0
for k in 0 "$kib"; do
  rm -rf juego bin
  mkdir bin
  cp -r "$build/app/TORVENHOLD-Launcher" "$build/app/assets" bin/
  echo "{\"limite_descarga_kib\": $k}" >bin/launcher_config.json
  t0=$(ahora)
  xvfb-run -a -s '-screen 0 1280x800x24' bin/TORVENHOLD-Launcher --auto --sin-autoupdate --dir "$PWD/juego" \
    --manifest "$url" >/dev/null 2>&1
  t=$(echo "$(ahora) - $t0" | bc)
  informa "lanzador --auto" "$k" "$t" "$sin"
  sin=$t
  diff -r srv/files juego --exclude=.tvh >/dev/null || { echo "limite_descarga: la instalación difiere" >&2; exit 1; }
done
if [ -x "$build/bench/bench_limite_ventana" ]; then
  xvfb-run -a -s '-screen 0 1280x800x24' "$build/bench/bench_limite_ventana" --manifest "$url" --kib "$kib" \
    --carpeta "$tmp"
fi
