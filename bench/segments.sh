#!/usr/bin/env bash
# HLS segment delivery with 16 keep-alive clients: kavolind serving every
# segment of one recording in turn, as a ratio to nginx serving the same byte
# ranges of the same file on loopback. Goal: ratio >= 0.9.
# Usage: bench/segments.sh [build-folder]   (a Release build of kavolind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
clients=16
seconds="${KVL_BENCH_SECONDS:-15}"
for p in nginx wrk ffmpeg curl; do
  command -v "$p" >/dev/null || { apt-get install -y -qq "$p" >/dev/null; }
done
[ -x "$build/server/kavolind" ] || ninja -C "$build" kavolind
tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx's workers run as another user
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT

# A minute of 720p video at about 6 Mbit/s: segments of a few MiB, as a real
# recording has them.
mkdir -p "$tmp/rec" "$tmp/data" "$tmp/www"
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t 60 \
  -c:v libx264 -preset ultrafast -g 50 -b:v 6M -c:a aac -f mpegts "$tmp/rec/clip.ts"
ln -s "$tmp/rec/clip.ts" "$tmp/www/clip.ts"

token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
cat >"$tmp/data/data.json" <<JSON
{"settings":{"setupDone":true,"language":"de","recordDir":"$tmp/aufnahmen","maxParallel":1},
 "devices":[{"id":"bench01","name":"bench","profile":"bench","token":"$token"}],
 "recordings":[{"id":"rec1","title":"bench","status":"done","file":"$tmp/rec/clip.ts"}]}
JSON

port=18792
HOME="$tmp" "$build/server/kavolind" -port "$port" -data "$tmp/data" >"$tmp/out" 2>"$tmp/err" &
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/info" >/dev/null && break; sleep 0.2; done
base="http://127.0.0.1:$port/api/recordings/rec1"
curl -sf "$base/hls.m3u8?token=$token" >"$tmp/playlist.m3u8"
count=$(grep -c '^seg/' "$tmp/playlist.m3u8")

# The file ranges behind the segments: contiguous, and every segment after
# the first carries the 376 bytes of program tables in front.
ours_paths="" theirs_ranges="" off=0 total=0
for i in $(seq 0 $((count - 1))); do
  len=$(curl -sfI "$base/seg/$i.ts?token=$token" | tr -d '\r' | awk 'tolower($1) == "content-length:" {print $2}')
  total=$((total + len))
  [ "$i" -gt 0 ] && len=$((len - 376))
  ours_paths+="\"/api/recordings/rec1/seg/$i.ts?token=$token\","
  theirs_ranges+="\"bytes=$off-$((off + len - 1))\","
  off=$((off + len))
done
[ "$off" -eq "$(stat -c %s "$tmp/rec/clip.ts")" ] || { echo "segments do not cover the file" >&2; exit 1; }

cat >"$tmp/ours.lua" <<LUA
local paths = {$ours_paths}
local i = math.random(#paths)
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
cat >"$tmp/theirs.lua" <<LUA
local ranges = {$theirs_ranges}
local i = math.random(#ranges)
request = function()
  i = i % #ranges + 1
  return wrk.format("GET", "/clip.ts", {Range = ranges[i]})
end
LUA

cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:18793; root $tmp/www; disable_symlinks off; }
}
CONF
nginx -c "$tmp/nginx.conf" -g 'daemon off;' &
sleep 0.5

# An error answer is cheaper than the real one: a run with any is no figure.
run() {
  wrk -t2 -c"$clients" -d"${seconds}s" -s "$1" "$2" >"$tmp/wrk.txt"
  if grep -q 'Non-2xx' "$tmp/wrk.txt"; then echo "error answers from $2" >&2; exit 1; fi
  grep 'Transfer/sec' "$tmp/wrk.txt" >&2
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.txt"
}
ours=$(run "$tmp/ours.lua" "http://127.0.0.1:$port")
theirs=$(run "$tmp/theirs.lua" "http://127.0.0.1:18793")
echo "segments: $count, mean size $((total / count)) bytes, $clients clients, ${seconds}s each"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "kavolind GET seg/N.ts:  $ours req/s"
echo "nginx same byte ranges: $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio: %.2f (goal >= 0.9)\n", a / b }'
