#!/usr/bin/env bash
# The browser transport under hostile load: latency of a call and the
# server's memory (see bench/README.md).
#   bench/serve.sh [slow streams oversized samples]
#   bench/serve.sh attacks [scale]   # each attack alone, then all at once
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LARKSPUR_BUILD_DIR:-build}
nice ninja -C "$build" -j "${LARKSPUR_JOBS:-2}" larkspur larkspur_servebench
"$build/bench/larkspur_servebench" "$build/cmd/larkspur/larkspur" "$@"
