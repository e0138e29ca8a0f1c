#!/usr/bin/env bash
# HLS segment delivery with 16 keep-alive clients: kavolind serving every
# segment of one recording in turn, as a ratio to nginx serving the same byte
# ranges of the same file on loopback. Goal: ratio >= 0.9.
# With --tls both serve HTTPS with the same certificate: kavolind on its
# remote port, nginx with the key pair kavolind made. Goal: ratio >= 0.8.
# Usage: bench/segments.sh [--tls] [build-folder]   (a Release build of kavolind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tls=0
if [ "${1:-}" = "--tls" ]; then tls=1; shift; fi
build="${1:-$root/build/release}"
clients=16
seconds="${KVL_BENCH_SECONDS:-15}"
. "$root/bench/against_nginx.sh"
need ffmpeg

# A minute of 720p video at about 6 Mbit/s: segments of a few MiB, as a real
# recording has them.
mkdir -p "$tmp/rec" "$tmp/data" "$tmp/www"
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t 60 \
  -c:v libx264 -preset ultrafast -g 50 -b:v 6M -c:a aac -f mpegts "$tmp/rec/clip.ts"
ln -s "$tmp/rec/clip.ts" "$tmp/www/clip.ts"

token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
cat >"$tmp/data/data.json" <<JSON
{"settings":{"setupDone":true,"language":"de","recordDir":"$tmp/aufnahmen","maxParallel":1,"remotePort":18794},
 "devices":[{"id":"bench01","name":"bench","profile":"bench","token":"$token"}],
 "recordings":[{"id":"rec1","title":"bench","status":"done","file":"$tmp/rec/clip.ts"}]}
JSON

port=18792
start_kavolind "$port"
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

if ((tls)); then
  # nginx's workers read the pair as another user.
  chmod 644 "$tmp/data/tls-cert.pem" "$tmp/data/tls-key.pem"
  start_nginx 18793 auto on "$tmp/data/tls-cert.pem" "$tmp/data/tls-key.pem"
  ours=$(wrk_rate -t2 -c"$clients" -d"${seconds}s" -s "$tmp/ours.lua" "https://127.0.0.1:18794")
  theirs=$(wrk_rate -t2 -c"$clients" -d"${seconds}s" -s "$tmp/theirs.lua" "https://127.0.0.1:18793")
  goal=0.8 label="over TLS"
else
  start_nginx 18793 auto on
  ours=$(wrk_rate -t2 -c"$clients" -d"${seconds}s" -s "$tmp/ours.lua" "http://127.0.0.1:$port")
  theirs=$(wrk_rate -t2 -c"$clients" -d"${seconds}s" -s "$tmp/theirs.lua" "http://127.0.0.1:18793")
  goal=0.9 label=""
fi
echo "segments: $count, mean size $((total / count)) bytes, $clients clients, ${seconds}s each $label"
report "kavolind GET seg/N.ts" "$ours" "nginx same byte ranges" "$theirs" "$goal"
