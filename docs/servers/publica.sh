#!/usr/bin/env bash
# The publishing routine of docs/OPERATORS.md in one script: a new version of the
# client prepared apart, its new objects put in place and copied to every mirror,
# the caches warmed, then made live (signature, compressed copy, manifest last),
# and what no kept manifest names listed. Nothing is live until the last
# tvh-publica --activa, and that one refuses while a mirror lacks an object.
#
#   publica.sh CLIENT_FOLDER VERSION [more tvh-publica options, e.g. --excluye Logs]
#
# Replace every @...@ placeholder (the project's tests run this file as it is,
# with only these filled in):
#   @TVH_PUBLICA@          the tvh-publica program
#   @SERVED@               the folder the origin serves (nginx's root in origin.conf)
#   @STAGING@              a folder of its own on the same file system, where the
#                          version is prepared (the objects are then moved, not copied)
#   @BASE_URL@             the absolute address that serves @SERVED@
#   @PRIVATE_KEY@          the key that signs the manifest (tvh-publica --genera-claves;
#                          for a store nobody signs, take --clave-privada out of step 1)
#   @MIRROR_URLS@          the mirrors' addresses, separated by spaces (or nothing)
#   @MIRROR_DESTINATIONS@  where rsync copies to for each, in the same order,
#                          e.g. espejo1.example.org:/srv/www/
#   @CACHE_URLS@           the addresses of the caches to warm (a cache in front of
#                          the origin and of each mirror), or nothing
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "uso: $0 CARPETA_DEL_CLIENTE VERSION [opciones de tvh-publica]" >&2
  exit 2
fi
cliente=$1
version=$2
shift 2

tvh_publica=@TVH_PUBLICA@
servida=@SERVED@
preparada=@STAGING@
base_url=@BASE_URL@
clave=@PRIVATE_KEY@
mirror_urls=(@MIRROR_URLS@)
mirror_destinos=(@MIRROR_DESTINATIONS@)
caches=(@CACHE_URLS@)

mirrors=()
for u in ${mirror_urls[@]+"${mirror_urls[@]}"}; do mirrors+=(--mirror "$u"); done
# The manifest live now: what the new one deletes and its signature's serie follow from it.
anterior=()
[ -f "$servida/manifest.json" ] && anterior=(--anterior "$servida/manifest.json")

# 1. Prepared apart: the manifest, its signature and the objects the served folder lacks.
mkdir -p "$preparada"
"$tvh_publica" --carpeta "$cliente" --salida "$preparada/manifest.json" \
  --por-contenido "$preparada" --servida "$servida" --base-url "$base_url" \
  ${mirrors[@]+"${mirrors[@]}"} --version "$version" ${anterior[@]+"${anterior[@]}"} \
  --clave-privada "$clave" "$@"

# 2. The new objects in the served folder (nothing names them yet), and their list.
"$tvh_publica" --activa "$preparada/manifest.json" --servida "$servida" --solo-objetos \
  >"$preparada/nuevos.txt"

# 3. The same objects to every mirror.
for destino in ${mirror_destinos[@]+"${mirror_destinos[@]}"}; do
  rsync -a --files-from="$preparada/nuevos.txt" "$servida/" "$destino"
done

# 4. Every cache fetches each new object once, whole, before players ask for it.
for cache in ${caches[@]+"${caches[@]}"}; do
  xargs -P 4 -I{} curl -sSf -o /dev/null "$cache{}" <"$preparada/nuevos.txt"
done

# 5. Live: each mirror is asked for every new object first; then the signature,
#    manifest.json.gz and manifest.json, each by rename. The manifest is kept as
#    $servida/manifiestos/manifest.json/NNNNNN-VERSION.json.
"$tvh_publica" --activa "$preparada/manifest.json" --servida "$servida"

# 6. What no kept manifest names but the last two (removed only on request:
#    tvh-publica --huerfanos "$servida" --conserva 2 --borra, a day later).
"$tvh_publica" --huerfanos "$servida" --conserva 2 >"$preparada/huerfanos.txt"
echo "publica: $version en línea; $(wc -l <"$preparada/nuevos.txt") objetos nuevos," \
  "$(wc -l <"$preparada/huerfanos.txt") que ya no se usan (lista en $preparada/huerfanos.txt)"
