#!/usr/bin/env bash
# Installs from Debian's packages everything the launcher needs to build, test and
# run its demo on Linux; with --windows, also the mingw-w64 cross compiler and Wine
# for the Windows build and its tests, and osslsigncode for the release's
# Authenticode signature; with --fuzz, clang and the runtime of its fuzzing engine
# and sanitizers (tools/fuzz.sh).
set -euo pipefail

paquetes=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev openssl ca-certificates zlib1g-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  tcl8.6-dev tk8.6-dev libx11-dev xvfb xauth fonts-urw-base35
  curl imagemagick
  # Real servers the tests start on loopback: a forward proxy, an origin, a cache.
  squid nginx varnish
  # How the operator's guide fills a mirror, run by the tests as written.
  rsync
)
for opcion in "$@"; do
  case "$opcion" in
    --windows) paquetes+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 osslsigncode libz-mingw-w64-dev) ;;
    # Debian ships libclang_rt.fuzzer and the sanitizer runtimes apart from clang.
    --fuzz) paquetes+=(clang libclang-rt-14-dev) ;;
    # The benchmarks' second download reference.
    --bench) paquetes+=(aria2) ;;
    *) echo "dependencias: opcion desconocida: $opcion" >&2; exit 2 ;;
  esac
done

falta=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || falta+=("$p")
done
[ ${#falta[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "instalando: ${falta[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${falta[@]}"
