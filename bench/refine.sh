#!/usr/bin/env bash
# Duplicate detection against jdupes, rmlint and fdupes, and name grouping
# plus project clustering against the scan of the same folder.
#
#   bench/refine.sh [WORKDIR]
#
# Builds the benchmark programs, generates the trees into WORKDIR (default
# /tmp/larkspur-refine-bench, reused when already there; about 5.5 GB),
# checks that every program finds the same duplicate sets, then times them
# with hyperfine on a warm cache.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps --bench
build_dir=${LARKSPUR_BUILD_DIR:-build}
[ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja
ninja -C "$build_dir" larkspur_dupgen larkspur_dupbench larkspur_scanbench >/dev/null
bin=$(cd "$build_dir/bench" && pwd)
work=${1:-/tmp/larkspur-refine-bench}
mkdir -p "$work"
for tree in small medium large names; do
  [ -d "$work/$tree" ] || "$bin/larkspur_dupgen" "$tree" "$work/$tree"
done
here=$(pwd)
cd "$work"

for tree in small medium large; do
  echo "== $tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
  "$bin/larkspur_dupbench" dups "$tree" --print > "$tree.larkspur"
  jdupes -r -q "$tree" > "$tree.jdupes"
  rmlint -o fdupes "$tree" > "$tree.rmlint"
  fdupes -r -q "$tree" > "$tree.fdupes"
  python3 "$here/bench/compare_dups.py" "$tree" larkspur="$tree.larkspur" \
    jdupes="$tree.jdupes" rmlint="$tree.rmlint" fdupes="$tree.fdupes"
  hyperfine -N --warmup 2 --runs 7 \
    -n larkspur "$bin/larkspur_dupbench dups $tree --quiet" \
    -n jdupes "jdupes -r -q $tree" \
    -n rmlint "rmlint -o fdupes $tree" \
    -n fdupes "fdupes -r -q $tree" \
    --output=null
done

echo "== names: grouping and clustering against the scan"
"$bin/larkspur_dupbench" group names --repeat=7
hyperfine -N --warmup 2 --runs 10 -n scan "$bin/larkspur_scanbench names --quiet" --output=null
