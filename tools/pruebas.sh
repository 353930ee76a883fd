#!/usr/bin/env bash
# Fresh machine to green tests: installs what is needed, builds with warnings as
# errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/dependencias.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVH_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j2
