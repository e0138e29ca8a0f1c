#!/usr/bin/env bash
# Resident memory of kavolind around a burst of 64 parallel 1 MiB JSON bodies
# (a number array, the costliest JSON per byte), sent by a paired app to a
# route that reads JSON up to 1 MiB: idle, the peak, and what stays a few
# seconds after the burst. Goal: the memory that stays is within 64 MB of idle.
# Usage: bench/memory_burst.sh [build-folder]   (a Release build of kavolind)
# KVL_BURST_ROUNDS: bursts one after another (default 3).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rounds="${KVL_BURST_ROUNDS:-3}"
parallel=64

command -v curl >/dev/null || apt-get install -y -qq curl >/dev/null
[ -x "$build/server/kavolind" ] || ninja -C "$build" kavolind
tmp="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT

token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$tmp/data"
cat >"$tmp/data/data.json" <<JSON
{"settings":{"setupDone":true,"language":"de","recordDir":"$tmp/aufnahmen","maxParallel":1},
 "devices":[{"id":"bench01","name":"bench","profile":"bench","token":"$token"}]}
JSON
# 1 MiB exactly: {"channelId":"1","junk":[0,0,…,0]} padded with spaces.
python3 - "$tmp/body.json" <<'PY'
import sys
head, tail = '{"channelId":"1","junk":[', ']}'
n = ((1 << 20) - len(head) - len(tail) + 1) // 2
body = head + ",".join(["0"] * n) + tail
body += " " * ((1 << 20) - len(body))
open(sys.argv[1], "w").write(body[: 1 << 20])
PY

port=18794
HOME="$tmp" "$build/server/kavolind" -port "$port" -data "$tmp/data" >"$tmp/out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/info" >/dev/null && break; sleep 0.2; done
kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
mb() { awk -v v="$1" 'BEGIN { printf "%.1f MB", v / 1024 }'; }

post() {
  curl -s -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary @"$tmp/body.json" \
    "http://127.0.0.1:$port/api/recordings"
}

# Warm up: every handler thread the burst will use exists and has served.
for _ in $(seq 4); do post >/dev/null; done
sleep 1
idle=$(kb VmRSS)

codes="$tmp/codes"
: >"$codes"
for r in $(seq "$rounds"); do
  senders=()
  for _ in $(seq "$parallel"); do
    post >>"$codes" &
    senders+=($!)
  done
  wait "${senders[@]}"
  sleep 0.5
  echo "after burst $r: $(mb "$(kb VmRSS)")"
done
sleep 3
after=$(kb VmRSS)
peak=$(kb VmHWM)

echo "answers: $(sort "$codes" | uniq -c | tr -s ' ' | tr '\n' ';')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "idle:  $(mb "$idle")"
echo "peak:  $(mb "$peak")"
echo "after: $(mb "$after") (+$(mb $((after - idle))) over idle; goal <= +64 MB)"
