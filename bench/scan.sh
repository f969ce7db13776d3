#!/usr/bin/env bash
# Times the folder scan against find and bfs on the same warm trees.
#
#   bench/scan.sh [WORKDIR]
#
# Builds the project, generates the synthetic trees into WORKDIR (default
# /tmp/larkspur-bench, reused when already there) and runs hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps --bench
bash scripts/build >/dev/null
build_dir=${LARKSPUR_BUILD_DIR:-build}
work=${1:-/tmp/larkspur-bench}
mkdir -p "$work"
[ -d "$work/nested" ] || "$build_dir/bench/larkspur_gentree" nested "$work/nested"
[ -d "$work/flat" ] || "$build_dir/bench/larkspur_gentree" flat "$work/flat"

for tree in nested flat; do
  root="$work/$tree"
  echo "== $tree: $(find "$root" -type f | wc -l) files"
  "$build_dir/bench/larkspur_scanbench" "$root"
  hyperfine --warmup 2 --runs 10 -N \
    -n larkspur "$build_dir/bench/larkspur_scanbench $root --quiet" \
    -n find "find $root -type f -printf '%s %T@ %p\n'" \
    -n bfs "bfs $root -type f -printf '%s %T@ %p\n'" \
    --output=null
done
