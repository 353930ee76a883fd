#!/usr/bin/env bash
# Builds the one file an operator publishes: a static, release-mode
# TORVENHOLD-Launcher.exe (pictures, icon, version and manifest inside), signed with
# Authenticode when given the operator's certificate, and prints its size, MD5 and
# SHA-256 with the line that adds it to a manifest, so that installed launchers
# update themselves. (-O2: GCC 12 reports false -Wrestrict at -O3.)
#   tools/publica_lanzador.sh [opciones] [CARPETA_DE_SALIDA]   (default: dist/)
#     --claves-manifest CLAVES.pem   public keys that must sign the manifest (built in)
#     --certificado CERT --clave CLAVE | --pkcs12 FICHERO   Authenticode signature
#     --contrasena-fichero F, --sello URL, --ca RAICES     (see tools/firma_authenticode.sh)
#     --prueba      a test build: the operator's values may still be placeholders
#     --comprueba   only check comun/ajustes.h and say what is missing
# A release is refused while comun/ajustes.h holds placeholder hosts: they would
# reach every player (the server, the manifest's address, the legal pages shown
# before the first game).
set -euo pipefail
cd "$(dirname "$0")/.."
salida=dist
prueba=0 comprueba=0 claves=""
firma=()
while [ $# -gt 0 ]; do
  case "$1" in
    --prueba) prueba=1; shift ;;
    --comprueba) comprueba=1; shift ;;
    --claves-manifest)
      [ -f "${2:-}" ] || { echo "publica_lanzador: no existe el fichero de claves '${2:-}'" >&2; exit 2; }
      claves=$(realpath "$2"); shift 2 ;;
    --certificado|--clave|--pkcs12|--contrasena-fichero|--sello|--ca)
      [ $# -ge 2 ] || { echo "publica_lanzador: falta el valor de $1" >&2; exit 2; }
      firma+=("$1" "$(realpath "$2" 2>/dev/null || echo "$2")"); shift 2 ;;
    -*) echo "publica_lanzador: opción desconocida: $1" >&2; exit 2 ;;
    *) salida=$1; shift ;;
  esac
done

# The operator's values as the program will hold them, read by the compiler
# itself rather than by a pattern over the header's text.
ajustes=${TVH_RAIZ_AJUSTES:-$PWD}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/ajustes.cc" <<'CXX'
#include <cstdio>
#include "comun/ajustes.h"
static void muestra(const char* nombre, std::string_view v) {
  std::printf("%s\t%.*s\n", nombre, static_cast<int>(v.size()), v.data());
}
int main() {
  muestra("SERVER_HOST", tvh::SERVER_HOST);
  for (std::string_view u : tvh::MANIFEST_URLS) muestra("MANIFEST_URLS", u);
  muestra("BURRALIS_EULA", tvh::BURRALIS_EULA);
  muestra("BURRALIS_ANTICHEAT", tvh::BURRALIS_ANTICHEAT);
  std::printf("CLAVES_MANIFEST\t%d\n", tvh::CLAVES_MANIFEST.empty() ? 0 : 1);
}
CXX
g++ -std=c++20 -I"$ajustes" -o "$tmp/ajustes" "$tmp/ajustes.cc"
# Host names kept for examples and tests (RFC 2606, RFC 6761): never a real server.
de_ejemplo() {
  local host=${1#*://}
  host=${host%%/*}
  host=${host%%:*}
  host=$(tr 'A-Z' 'a-z' <<<"$host")
  [[ -z "$host" || "$host" =~ (^|\.)(example|invalid|test|localhost)$ || "$host" =~ (^|\.)example\.(com|net|org)$ ]]
}
pendientes=()
claves_en_ajustes=0
while IFS=$'\t' read -r nombre valor; do
  if [ "$nombre" = CLAVES_MANIFEST ]; then
    claves_en_ajustes=$valor
  elif de_ejemplo "$valor"; then
    pendientes+=("  $nombre = $valor")
  fi
done < <("$tmp/ajustes")
if [ ${#pendientes[@]} -gt 0 ]; then
  if [ "$prueba" -eq 0 ]; then
    {
      echo "publica_lanzador: comun/ajustes.h aún tiene valores de ejemplo; cámbialos antes de publicar"
      echo "(o usa --prueba para una compilación de prueba que no se publica):"
      printf '%s\n' "${pendientes[@]}"
    } >&2
    exit 1
  fi
  echo "publica_lanzador: compilación de prueba con valores de ejemplo:"
  printf '%s\n' "${pendientes[@]}"
fi
if [ -z "$claves" ] && [ "$claves_en_ajustes" -eq 0 ]; then
  echo "publica_lanzador: sin claves del manifest (--claves-manifest): los lanzadores aceptarán manifests sin firmar"
fi
if [ "$comprueba" -eq 1 ]; then
  echo "publica_lanzador: comprobado"
  exit 0
fi

tools/dependencias.sh --windows
cmake -S . -B build-win-release -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTVH_WERROR=ON -DTVH_TESTS=OFF \
  -DTVH_CLAVES_MANIFEST="$claves" >/dev/null
cmake --build build-win-release --target TORVENHOLD-Launcher tvh-publica tvh-instala
mkdir -p "$salida"
for exe in TORVENHOLD-Launcher.exe; do
  x86_64-w64-mingw32-strip -o "$salida/$exe" "build-win-release/app/$exe"
done
for exe in tvh-publica.exe tvh-instala.exe; do
  x86_64-w64-mingw32-strip -o "$salida/$exe" "build-win-release/tools/$exe"
done

lanzador="$salida/TORVENHOLD-Launcher.exe"
# Signed last: any change to the file after it would break the signature.
if [ ${#firma[@]} -gt 0 ]; then
  tools/firma_authenticode.sh "$lanzador" "${firma[@]}"
fi

version=$(sed -n 's/^project(torvenhold_launcher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
echo
echo "lanzador: $lanzador"
echo "  versión: $version"
echo "  tamaño:  $(stat -c %s "$lanzador") bytes"
echo "  MD5:     $(md5sum "$lanzador" | cut -d' ' -f1)"
echo "  SHA-256: $(sha256sum "$lanzador" | cut -d' ' -f1)"
echo
echo "Para que los lanzadores instalados se actualicen, publica el manifest con él:"
echo "  tvh-publica --carpeta CLIENTE --salida WWW/manifest.json --base-url files/ --version VERSION_CLIENTE \\"
echo "      --launcher $lanzador --launcher-version $version [--clave-privada CLAVE_PRIVADA.pem]"
echo "y copia $(basename "$lanzador") junto al manifest (o indica otra dirección con --launcher-url)."
