#!/usr/bin/env bash
# Builds the demo store: a small game client with deterministic content plus its
# manifest, laid out so that one server over OUT_DIR serves both:
#   OUT_DIR/manifest.json     -> http://127.0.0.1:PORT/manifest.json
#   OUT_DIR/files/<path>      -> http://127.0.0.1:PORT/files/<path>  (base_url "files/")
#   OUT_DIR/cliente           -> link to files, the reference copy of the client
#   OUT_DIR/manifest.json.sig -> with --clave-privada, its signature (the launcher
#                                built with that key's public half takes only this)
# Usage: tools/demo_store.sh BUILD_DIR OUT_DIR [--clave-privada CLAVE.pem]
set -euo pipefail

firma=()
if [[ $# -eq 4 && $3 == --clave-privada ]]; then
  [[ -f $4 ]] || { echo "$0: no existe la clave '$4'" >&2; exit 2; }
  firma=(--clave-privada "$4")
elif [[ $# -ne 2 ]]; then
  echo "uso: $0 BUILD_DIR OUT_DIR [--clave-privada CLAVE.pem]" >&2
  exit 2
fi
build=$1
out=$2
publica=$build/tools/tvh-publica
if [[ ! -x $publica ]]; then
  echo "$0: no existe $publica (compila el objetivo tvh-publica)" >&2
  exit 2
fi

if [[ -f $out/manifest.json && $out/manifest.json -nt ${BASH_SOURCE[0]} &&
      ( ${#firma[@]} -eq 0 || -f $out/manifest.json.sig ) ]]; then
  echo "tienda de demostración ya hecha: $out/manifest.json"
  exit 0
fi

mkdir -p "$out"
rm -rf "$out/files" "$out/cliente" "$out/manifest.json" "$out/manifest.json.gz" "$out/manifest.json.sig"
mkdir -p "$out/files"
ln -s files "$out/cliente"
raiz=$out/files/_retail_

# Deterministic bytes: AES-128-CTR over zeros with a fixed key, one IV per file.
n=0
genera() {  # genera REL BYTES
  local destino=$raiz/$1
  n=$((n + 1))
  mkdir -p "$(dirname "$destino")"
  head -c "$2" /dev/zero |
    openssl enc -aes-128-ctr -K 746f7276656e686f6c642d64656d6f21 -iv "$(printf '%032x' "$n")" >"$destino"
}

# Chunked files (chunks of 4 MiB): sizes off the chunk grid leave a short last chunk.
genera "Data/data/data.000" 100000000
genera "Data/data/data.001" 67108864
genera "Data/data/data.002" 50331651
genera "Data/data/data.003" 31457280
genera "Data/esES/locale-esES.MPQ" 41943041
# One exactly at the chunk size (not chunked) and one a byte over it (two chunks).
genera "Data/indices/justo.idx" 4194304
genera "Data/indices/justo-mas-uno.idx" 4194305
# Dozens of small files in nested folders.
for i in $(seq 1 40); do
  genera "Interface/AddOns/Modulo$((i % 5))/parte-$(printf '%02d' "$i").lua" $(((i * 7919) % 180000 + 1))
done
for i in $(seq 1 12); do
  genera "Data/indices/$(printf '%010d' "$i").idx" $(((i * 104729) % 900000 + 100))
done
genera "Interface/Diseño/montaña.blp" 123457
genera "Data/esES/Leeme primero.txt" 2048
genera "Wow.exe" 262144
genera "Burralis Game Launcher.exe" 131072
mkdir -p "$raiz/Logs" "$raiz/WTF"
: >"$raiz/Logs/vacio.log"
printf 'SET textLocale "esES"\nSET audioLocale "esES"\nSET gxWindow "1"\n' >"$raiz/WTF/Config.wtf"

"$publica" --carpeta "$out/files" --salida "$out/manifest.json" --base-url files/ \
  --version 1.0.0 --build 1 --trozo 4194304 --server-host 127.0.0.1 \
  --config-wtf '{"textLocale":"esES","audioLocale":"esES","gxWindow":"1"}' \
  --mutable '_retail_/WTF/*' ${firma[@]+"${firma[@]}"}

echo "tienda de demostración hecha:"
echo "  manifest: $out/manifest.json${firma[@]+ (firmado: $out/manifest.json.sig)}"
echo "  ficheros: $out/files ($(du -sh "$out/files" | cut -f1), $(find "$out/files" -type f | wc -l) ficheros; copia de referencia en $out/cliente)"
echo "  sírvela:  $build/tools/tvh-sirve --carpeta $out --puerto 0"
echo "            (manifest en http://127.0.0.1:PUERTO/manifest.json, ficheros en /files/)"
