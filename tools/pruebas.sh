#!/usr/bin/env bash
# Fresh machine to green tests: installs what is needed, builds with warnings as
# errors and runs every test.
#   tools/pruebas.sh            all of it
#   tools/pruebas.sh --compila  install and build only
#   tools/pruebas.sh --prueba   the tests of an earlier build only (.ci/run runs
#                               them beside its next build)
set -euo pipefail
cd "$(dirname "$0")/.."
fase="${1:-}"
if [ "$fase" != "--prueba" ]; then
  tools/dependencias.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVH_WERROR=ON
  cmake --build build
fi
if [ "$fase" != "--compila" ]; then
  ctest --test-dir build --output-on-failure -j2
fi
