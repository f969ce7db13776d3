#!/usr/bin/env bash
# The browser transport under hostile load: latency of a call and the
# server's memory (see bench/README.md).
#   bench/serve.sh [slow streams oversized samples]
#   bench/serve.sh attacks [scale]       # each attack alone, then all at once
#   bench/serve.sh mhd attacks [scale]   # the same against the libmicrohttpd prototype
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LARKSPUR_BUILD_DIR:-build}
server=larkspur
binary="$build/cmd/larkspur/larkspur"
if [ "${1:-}" = "mhd" ]; then
  shift
  server=larkspur_mhdserve
  binary="$build/bench/larkspur_mhdserve"
fi
nice ninja -C "$build" -j "${LARKSPUR_JOBS:-2}" "$server" larkspur_servebench
"$build/bench/larkspur_servebench" "$binary" "$@"
