#!/usr/bin/env bash
# Builds the one file an operator publishes: a static, release-mode
# TORVENHOLD-Launcher.exe (pictures, icon, version and manifest inside), and prints
# its size and MD5 with the line that adds it to a manifest, so that installed
# launchers update themselves. (-O2: GCC 12 reports false -Wrestrict at -O3.)
#   tools/publica_lanzador.sh [CARPETA_DE_SALIDA]   (default: dist/)
set -euo pipefail
cd "$(dirname "$0")/.."
salida=${1:-dist}

tools/dependencias.sh --windows
cmake -S . -B build-win-release -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTVH_WERROR=ON -DTVH_TESTS=OFF >/dev/null
cmake --build build-win-release --target TORVENHOLD-Launcher tvh-publica tvh-instala
mkdir -p "$salida"
for exe in TORVENHOLD-Launcher.exe; do
  x86_64-w64-mingw32-strip -o "$salida/$exe" "build-win-release/app/$exe"
done
for exe in tvh-publica.exe tvh-instala.exe; do
  x86_64-w64-mingw32-strip -o "$salida/$exe" "build-win-release/tools/$exe"
done

version=$(sed -n 's/^project(torvenhold_launcher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
lanzador="$salida/TORVENHOLD-Launcher.exe"
echo
echo "lanzador: $lanzador"
echo "  versión: $version"
echo "  tamaño:  $(stat -c %s "$lanzador") bytes"
echo "  MD5:     $(md5sum "$lanzador" | cut -d' ' -f1)"
echo
echo "Para que los lanzadores instalados se actualicen, publica el manifest con él:"
echo "  tvh-publica --carpeta CLIENTE --salida WWW/manifest.json --base-url files/ --version VERSION_CLIENTE \\"
echo "      --launcher $lanzador --launcher-version $version"
echo "y copia $(basename "$lanzador") junto al manifest (o indica otra dirección con --launcher-url)."
