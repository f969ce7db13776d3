#!/usr/bin/env bash
# Every figure of a whole tidy side by side, in one run:
#
#   bench/tidy_all.sh [WORKDIR] [ROUNDS]      # default /tmp/larkspur-bench, 3 rounds
#
# - TidyScan in process against the bare scan (larkspur_tidybench)
# - larkspur --tidy ROOT --recursive, and the same with --json: wall time and
#   peak RSS against `find ROOT -type f`, timed in the same run
# - Execute of 10,000 moves with the history store against a rename() loop
#   (larkspur_executebench)
# - peak memory of the scan per entry (larkspur_scanbench)
# - the large-file scan of 200,000 files against bfs and find
#
# Trees: the nested tree of bench/scan.sh (200,000 files) and the scan tree of
# bench/make_trees.py. Every program runs with HOME in a fresh temporary
# folder. Wall figures are medians of ROUNDS runs; the load average is printed
# before and after, since other work on the machine inflates wall times.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LARKSPUR_BUILD_DIR:-build}
work=${1:-/tmp/larkspur-bench}
rounds=${2:-3}
if [ -z "${LARKSPUR_BENCH_NO_BUILD:-}" ]; then
  bash scripts/deps --bench >/dev/null
  ninja -C "$build" larkspur larkspur_tidybench larkspur_gentree larkspur_scanbench \
    larkspur_executebench archive_bench >/dev/null
fi
mkdir -p "$work"
nested=$work/nested
[ -d "$nested" ] || "$build/bench/larkspur_gentree" nested "$nested" >/dev/null
python3 bench/make_trees.py "$work" >/dev/null
home=$(mktemp -d /tmp/larkspur-tidyall-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME=$home
bin=$build/cmd/larkspur/larkspur
files=$(find "$nested" -type f | wc -l)

median() { python3 -c 'import sys,statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# wall seconds and peak RSS (KiB) of one command, output thrown away
measure() {
  /usr/bin/time -f '%e %M' -o "$home/time" "$@" >"$home/out" 2>/dev/null || true
  cat "$home/time" | tail -1
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tree: $nested, $files files; $rounds rounds, medians"
echo

declare -a find_w tidy_w tidy_m json_w json_m
for ((i = 0; i < rounds; i++)); do
  read -r w _ < <(measure find "$nested" -type f)
  find_w+=("$w")
  read -r w m < <(measure "$bin" --tidy "$nested" --recursive)
  tidy_w+=("$w"); tidy_m+=("$m")
  read -r w m < <(measure "$bin" --tidy "$nested" --recursive --json)
  json_w+=("$w"); json_m+=("$m")
done
json_size=$(stat -c %s "$home/out")
fw=$(median "${find_w[@]}")
tw=$(median "${tidy_w[@]}"); tm=$(median "${tidy_m[@]}")
jw=$(median "${json_w[@]}"); jm=$(median "${json_m[@]}")

tidybench=$("$build/bench/larkspur_tidybench" "$nested" "$rounds" 2>/dev/null | tail -2)
scan_ms=$(sed -n 's/^bare scan: \([0-9]*\) ms.*/\1/p' <<<"$tidybench")
tidy_line=$(sed -n 's/^TidyScan: *\(.*\)/\1/p' <<<"$tidybench")

execbench=$("$build/bench/larkspur_executebench" 10000 --rounds "$rounds" 2>/dev/null)
scanmem=$("$build/bench/larkspur_scanbench" "$nested" | sed -n 's/.*; \([0-9]*\) bytes per entry/\1/p')

declare -a big_l big_b big_f
for ((i = 0; i < rounds; i++)); do
  read -r w _ < <(measure "$build/bench/archive_bench" scan "$work/scan")
  big_l+=("$w")
  read -r w _ < <(measure sh -c "bfs '$work/scan' -type f -size +52428800c -printf '%s %p\n' | sort -rn | head -500")
  big_b+=("$w")
  read -r w _ < <(measure sh -c "find '$work/scan' -type f -size +52428800c -printf '%s %p\n' | sort -rn | head -500")
  big_f+=("$w")
done

python3 - "$fw" "$tw" "$tm" "$jw" "$jm" "$json_size" "$files" "$scan_ms" "$tidy_line" \
  "$scanmem" "$(median "${big_l[@]}")" "$(median "${big_b[@]}")" "$(median "${big_f[@]}")" \
  <<'EOF'
import sys
fw, tw, tm, jw, jm, js, files, scan_ms, tidy_line, scanmem, bl, bb, bf = sys.argv[1:]
fw, tw, jw, bl, bb, bf = map(float, (fw, tw, jw, bl, bb, bf))
tm, jm, js, files = int(float(tm)), int(float(jm)), int(js), int(files)
rows = [
    ("TidyScan in process", f"{tidy_line} (bare scan {scan_ms} ms)", "<= 2x the scan"),
    ("--tidy (plan printed)",
     f"{tw:.2f} s = {tw / fw:.1f}x find ({fw:.2f} s); {tm / 1024:.0f} MiB = {tm * 1024 / files:.0f} B/file",
     "<= 3x find, <= 1 KB/file"),
    ("--tidy --json",
     f"{jw:.2f} s = {jw / fw:.1f}x find; {jm / 1024:.0f} MiB = {jm * 1024 / files:.0f} B/file; "
     f"{js / 1e6:.0f} MB of JSON",
     "<= 4x find, <= 1 KB/file"),
    ("scan peak memory", f"{scanmem} B/entry", "<= 300 B/entry"),
    ("large-file scan", f"{bl:.2f} s; bfs {bb:.2f} s; find {bf:.2f} s", "ahead of bfs"),
]
w = max(len(r[0]) for r in rows)
for name, now, goal in rows:
    print(f"{name:<{w}}  {now}   [goal {goal}]")
EOF
echo
echo "Execute with the history store against a rename() loop (goal <= 3x):"
sed 's/^/  /' <<<"$execbench"
echo
echo "scripts/run on a fresh clone is not repeated here (minutes of building); see README.md."
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
