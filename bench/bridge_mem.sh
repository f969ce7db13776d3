#!/usr/bin/env bash
# Peak memory of one large answer through the browser transport: starts
# `larkspur --serve` with HOME in a fresh temporary folder, calls
# TidyScan(ROOT, recursive) once over HTTP and prints the answer's size, the
# call's wall time and the server's peak RSS (VmHWM) before and after it.
#   bench/bridge_mem.sh ROOT [LARKSPUR_BINARY]
# With LARKSPUR_KEEP_ANSWER=FILE the answer is kept in FILE.
set -euo pipefail
root=${1:?usage: bench/bridge_mem.sh ROOT [LARKSPUR_BINARY]}
bin=${2:-${LARKSPUR_BUILD_DIR:-build}/cmd/larkspur/larkspur}
work=$(mktemp -d /tmp/larkspur-bridgemem-XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
HOME=$work/home "$bin" --serve >"$work/out" 2>"$work/err" &
pid=$!
url=
for _ in $(seq 1 100); do
  url=$(sed -n 's/^Larkspur: \(http[^ ]*\)$/\1/p' "$work/out")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || { echo "server did not start" >&2; cat "$work/err" >&2; exit 1; }
base=${url%%/#token=*}
token=${url##*#token=}
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }
before=$(hwm)
body=$(python3 -c 'import json,sys; print(json.dumps({"name": "app.App.TidyScan", "args": [sys.argv[1], True]}))' "$root")
start=$(date +%s.%N)
curl -s -o "$work/answer" -w '%{http_code}\n' -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' --data-binary "$body" "$base/api/call" >"$work/status"
end=$(date +%s.%N)
after=$(hwm)
if [[ -n ${LARKSPUR_KEEP_ANSWER:-} ]]; then cp "$work/answer" "$LARKSPUR_KEEP_ANSWER"; fi
files=$(find "$root" -type f | wc -l)
printf 'status %s, answer %s bytes, %.2f s\n' "$(cat "$work/status")" "$(stat -c %s "$work/answer")" \
  "$(echo "$end - $start" | bc)"
printf 'peak RSS: %s KiB at start, %s KiB after the call (%.0f bytes per file)\n' \
  "$before" "$after" "$(echo "($after - $before) * 1024 / $files" | bc -l)"
