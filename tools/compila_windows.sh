#!/usr/bin/env bash
# Compiles (no linking) every portable source with the Windows cross compiler, so
# that nothing POSIX-only slips outside platform/.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
# Only the JSON library from the host: the rest of /usr/include is Linux's.
ln -s /usr/include/nlohmann "$inc/nlohmann"
fuentes=(app/*.cc engine/*.cc ui/*.cc game/*.cc upkeep/*.cc tools/instala.cc tools/publica.cc)
printf '%s\0' "${fuentes[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Werror \
    -I. -isystem "$inc"
echo "compila_windows: ${#fuentes[@]} fuentes portables compilan con $cxx"
