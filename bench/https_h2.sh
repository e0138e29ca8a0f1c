#!/usr/bin/env bash
# One client fetching a playlist and 20 segments from the remote HTTPS port:
# HTTP/2 over one connection against HTTP/1.1 over one keep-alive
# connection, as a wall-time ratio (goal: h2 <= 1.0x HTTP/1.1). The same
# client (curl, one request after the other) on both; nghttp, which sends the
# 21 requests at once on one connection, as a second HTTP/2 figure.
# Usage: bench/https_h2.sh [build-folder]   (a Release build of kavolind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rounds="${KVL_BENCH_ROUNDS:-7}"
. "$root/bench/against_nginx.sh"
need ffmpeg nghttp2-client

# Two and a half minutes of 720p at about 6 Mbit/s: more than 20 segments.
mkdir -p "$tmp/rec" "$tmp/data"
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t 150 \
  -c:v libx264 -preset ultrafast -g 50 -b:v 6M -c:a aac -f mpegts "$tmp/rec/clip.ts"
token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
cat >"$tmp/data/data.json" <<JSON
{"settings":{"setupDone":true,"language":"de","recordDir":"$tmp/aufnahmen","maxParallel":1,"remotePort":18795},
 "devices":[{"id":"bench01","name":"bench","profile":"bench","token":"$token"}],
 "recordings":[{"id":"rec1","title":"bench","status":"done","file":"$tmp/rec/clip.ts"}]}
JSON
start_kavolind 18796
base="https://127.0.0.1:18795/api/recordings/rec1"
urls=("$base/hls.m3u8?token=$token")
for i in $(seq 0 19); do urls+=("$base/seg/$i.ts?token=$token"); done
curl -skf "${urls[20]}" -o /dev/null || { echo "fewer than 20 segments" >&2; exit 1; }

# Milliseconds of one run of the command.
wall_ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
# The median of `rounds` runs.
median_ms() {
  for _ in $(seq "$rounds"); do wall_ms "$@"; done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
curl_all() {
  local proto="$1" args=()
  for u in "${urls[@]}"; do args+=(-o /dev/null "$u"); done
  curl -skf "$proto" "${args[@]}"
}

h1=$(median_ms curl_all --http1.1)
h2=$(median_ms curl_all --http2)
ng=$(median_ms nghttp -n "${urls[@]}")
bytes=0
for u in "${urls[@]}"; do bytes=$((bytes + $(curl -skI "$u" | tr -d '\r' | awk 'tolower($1) == "content-length:" {print $2}'))); done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; playlist + 20 segments, $bytes bytes, median of $rounds"
printf '%-32s %s ms\n' "curl HTTP/1.1, one connection:" "$h1" "curl HTTP/2, one connection:" "$h2" "nghttp HTTP/2, 21 streams at once:" "$ng"
awk -v a="$h2" -v b="$h1" -v c="$ng" 'BEGIN { printf "ratio h2/h1: %.2f (nghttp: %.2f; goal <= 1.0)\n", a / b, c / b }'
