#!/usr/bin/env bash
# Times archive extraction, compression and the large-file scan against the
# usual command-line tools. Usage: bench/run_archive_bench.sh [BUILD_DIR] [DATA_DIR]
# Each figure is the best of three runs, in seconds of wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps --bench
build=${1:-build}
data=${2:-/tmp/larkspur-bench}
tool=$build/bench/archive_bench
python3 bench/make_trees.py "$data" >/dev/null
export HOME=$data/home
mkdir -p "$HOME"
work=$data/work
rm -rf "$work" && mkdir -p "$work"

best() {  # best of three wall times of a command; $1 is a setup command run before each
  local setup=$1; shift
  local best=""
  for _ in 1 2 3; do
    eval "$setup"
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(python3 -c "t=$t1-$t0; b='$best'; print(f'{min(t, float(b)) if b else t:.2f}')")
  done
  echo "$best"
}

(cd "$data" && rm -f tree.zip tree.tar.gz && zip -r -q -y -6 tree.zip tree && tar -czf tree.tar.gz tree)
clean="rm -rf $work/x && mkdir -p $work/x && sync"
printf '%-34s %s\n' "task" "seconds"
printf '%-34s %s\n' "extract zip: larkspur" "$(best "$clean" $tool extract "$data/tree.zip" "$work/x")"
printf '%-34s %s\n' "extract zip: unzip -q -o" "$(best "$clean" unzip -q -o "$data/tree.zip" -d "$work/x")"
printf '%-34s %s\n' "extract zip: bsdtar -xf" "$(best "$clean" bsdtar -xf "$data/tree.zip" -C "$work/x")"
printf '%-34s %s\n' "extract tar.gz: larkspur" "$(best "$clean" $tool extract "$data/tree.tar.gz" "$work/x")"
printf '%-34s %s\n' "extract tar.gz: tar -xzf" "$(best "$clean" tar -xzf "$data/tree.tar.gz" -C "$work/x")"
rmzip="rm -f $work/out.zip && sync"
printf '%-34s %s\n' "compress: larkspur (level 6)" "$(best "$rmzip" $tool compress "$data/tree" "$work/out.zip")"
printf '%-34s %s\n' "compress: zip -r -q -y -6" "$(best "$rmzip" sh -c "cd $data && zip -r -q -y -6 $work/out.zip tree")"
printf '%-34s %s\n' "compress: 7zz -tzip -mx=1 -mmt=2" "$(best "$rmzip" sh -c "cd $data && 7zz a -tzip -mx=1 -mmt=2 $work/out.zip tree")"
# Two large files, deflated in chunks on every core.
if [ ! -s "$data/big/two.bin" ]; then
  mkdir -p "$data/big"
  find /usr/lib /usr/bin -type f -size +100k 2>/dev/null | head -3000 | xargs cat 2>/dev/null |
    head -c 268435456 >"$data/big/one.bin" || true
  tail -c +1048577 "$data/big/one.bin" >"$data/big/two.bin"
  head -c 1048576 "$data/big/one.bin" >>"$data/big/two.bin"
fi
printf '%-34s %s\n' "compress 2 x 256 MiB: larkspur" "$(best "$rmzip" $tool compress "$data/big" "$work/out.zip")"
printf '%-34s %s\n' "  archive bytes" "$(stat -c %s "$work/out.zip")"
printf '%-34s %s\n' "compress 2 x 256 MiB: 7zz -mx=1" "$(best "$rmzip" sh -c "cd $data && 7zz a -tzip -mx=1 -mmt=2 $work/out.zip big")"
printf '%-34s %s\n' "  archive bytes" "$(stat -c %s "$work/out.zip")"
printf '%-34s %s\n' "scan 200,000 files: larkspur" "$(best true $tool scan "$data/scan")"
printf '%-34s %s\n' "scan: find | sort | head" "$(best true sh -c "find $data/scan -type f -size +52428800c -printf '%s %p\n' | sort -rn | head -500")"
printf '%-34s %s\n' "scan: bfs" "$(best true sh -c "bfs $data/scan -type f -size +52428800c -printf '%s %p\n' | sort -rn | head -500")"
