#!/bin/bash
# Watch folders: idle cost and the time to tidy 1,000 arriving files.
#
#   bench/watch.sh [BUILD_DIR] [IDLE_SECONDS]     # default build, 30
#
# Starts `larkspur --watch` on an empty folder with a temporary HOME and the
# default settle time (5 s), then
#   1. counts how often its threads ran during IDLE_SECONDS of nothing
#      arriving (/proc/PID/task/*/schedstat, and perf stat when present);
#   2. writes 1,000 PDF files into the folder at once and measures the time
#      from the last file written until every file has been moved.
set -euo pipefail
BUILD=${1:-build}
IDLE=${2:-30}
BIN=$BUILD/cmd/larkspur/larkspur
WORK=$(mktemp -d /tmp/larkspur-watchbench.XXXXXX)
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/home" "$WORK/dl"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$WORK/home" LANG=C.UTF-8 \
  "$BIN" --watch "$WORK/dl" 2>"$WORK/log" &
PID=$!
for _ in $(seq 100); do grep -q '\[watch\] running' "$WORK/log" && break; sleep 0.1; done
sleep 2

runs() {  # "tid count" for each thread: the times it was scheduled in
  for t in /proc/"$PID"/task/*; do
    echo "${t##*/} $(awk '{print $3}' "$t/schedstat")"
  done
}
threads=$(ls /proc/"$PID"/task | wc -l)
runs >"$WORK/before"
if command -v perf >/dev/null && perf stat -e task-clock,context-switches -p "$PID" \
     -- sleep "$IDLE" 2>"$WORK/perf"; then
  :
else
  sleep "$IDLE"
fi
runs >"$WORK/after"
# Threads present at both ends; a thread that came or went is reported.
woke=$(join "$WORK/before" "$WORK/after" | awk '{s += $3 - $2} END {print s + 0}')
changed=$(join -v1 -v2 "$WORK/before" "$WORK/after" | wc -l)
echo "idle ${IDLE}s: ${threads} threads scheduled ${woke} times in all (${changed} threads came or went)"
[ -s "$WORK/perf" ] && grep -E 'task-clock|context-switches' "$WORK/perf" | sed 's/^/  perf: /'

python3 - "$WORK/dl" <<'PY'
import os, sys, time
dl = sys.argv[1]
for i in range(1000):
    with open(os.path.join(dl, f"report-{i:04d}.pdf"), "w") as f:
        f.write("%PDF-1.4 " + str(i))
last = time.monotonic()
while any(n.endswith(".pdf") for n in os.listdir(dl)):
    time.sleep(0.02)
done = time.monotonic()
moved = sum(len(fs) for _, _, fs in os.walk(dl))
print(f"1,000 files: all moved {done - last:.2f} s after the last was written "
      f"(settle 5 s, so {done - last - 5:.2f} s beyond it); {moved} files under the folder")
PY
grep -E "files (tidied|settled) in" "$WORK/log" | cut -c1-80
