#!/usr/bin/env bash
# `larkspur --duplicates` against rmlint -D -j (duplicate folders with the
# same names inside) and jdupes -r (duplicate files) on a copy of /usr/share with planted folder copies.
#
#   bench/dupfolders.sh [WORKDIR]
#
# Builds larkspur, copies /usr/share into WORKDIR/tree (default
# /tmp/larkspur-dupfolders-bench, reused when already there; about as large
# as /usr/share), plants copies of folders beside it (renamed, nested, a copy
# of a copy) and near misses that must not count (one byte changed, one
# extra file, one file renamed), checks that the three programs find the
# same sets, then times them with hyperfine on a warm cache. HOME points at
# an empty folder inside WORKDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps --bench
build_dir=${LARKSPUR_BUILD_DIR:-build}
[ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja
ninja -C "$build_dir" larkspur >/dev/null
bin=$(cd "$build_dir/cmd/larkspur" && pwd)/larkspur
here=$(pwd)
work=${1:-/tmp/larkspur-dupfolders-bench}
tree=$work/tree
export HOME=$work/home
mkdir -p "$HOME"

if [ ! -d "$tree" ]; then
  rm -rf "$tree.part"
  mkdir -p "$tree.part"
  cp -r --preserve=timestamps /usr/share "$tree.part/share"
  s=$tree.part/share
  # Exact copies: renamed, nested deeper, and a copy of that copy.
  cp -r "$s/zoneinfo" "$tree.part/zoneinfo (copy)"
  mkdir -p "$tree.part/old/2023"
  cp -r "$s/vim" "$tree.part/old/2023/vim"
  cp -r "$tree.part/zoneinfo (copy)" "$tree.part/old/zoneinfo-again"
  # Near misses: the folders differ, only their unchanged parts match.
  cp -r "$s/cmake-3.25" "$tree.part/cmake-edited"
  victim=$(find "$tree.part/cmake-edited" -type f -size +2k | sort | sed -n 1p)
  printf 'X' | dd of="$victim" bs=1 seek=1000 conv=notrunc status=none
  cp -r "$s/perl5" "$tree.part/perl5-plus"
  sub=$(find "$tree.part/perl5-plus" -mindepth 2 -type d | sort | sed -n 1p)
  echo "one more file" >"$sub/extra.txt"
  cp -r "$s/i18n" "$tree.part/i18n-renamed"
  moved=$(find "$tree.part/i18n-renamed" -type f -size +1k | sort | sed -n 1p)
  mv "$moved" "$moved.renamed"
  mv "$tree.part" "$tree"
fi
cd "$work"
echo "== $(find tree | wc -l) entries, $(du -sh tree | cut -f1)"
"$bin" --duplicates tree --json >larkspur.json
rmlint -D -j -o json:rmlint.json tree >/dev/null
jdupes -r -q tree >jdupes.txt
python3 "$here/bench/compare_dupfolders.py" larkspur.json rmlint.json jdupes.txt
hyperfine -N --warmup 1 --runs ${RUNS:-5} \
  -n larkspur "$bin --duplicates tree --json" \
  -n "rmlint -D -j" "rmlint -D -j -o json:/dev/null tree" \
  -n "jdupes -r" "jdupes -r -q tree" \
  --output=null
/usr/bin/time -f "larkspur --duplicates: %M KiB peak" "$bin" --duplicates tree --json >/dev/null
