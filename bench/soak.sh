#!/usr/bin/env bash
# Soak: kavolind under a steady mixed load for a long time — 1,000 idle
# keep-alive connections, 64 keep-alive clients on the API (eight of them
# saving watch positions), 16 clients fetching HLS segments, and 5 live
# recordings from tools/fake-provider — reporting errors (goal 0), p99
# latencies and resident memory at start, middle and end (goal: no growth).
# Usage: bench/soak.sh [build-folder]   (a Release build; KVL_SOAK_SECONDS, default 600)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${KVL_SOAK_SECONDS:-600}"
idle=1000 api_clients=64 put_clients=8 seg_clients=16 live=5
ulimit -n 8192

need() {
  for p in "$@"; do
    command -v "$p" >/dev/null || apt-get install -y -qq "$p" >/dev/null
  done
}
need wrk curl ffmpeg jq
[ -x "$build/server/kavolind" ] && [ -x "$build/tools/fake-provider/fake-provider" ] || ninja -C "$build" kavolind fake-provider >&2
tmp="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/rec" "$tmp/aufnahmen"

# A minute of 720p video at about 6 Mbit/s for the segment clients.
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t 60 \
  -c:v libx264 -preset ultrafast -g 50 -b:v 6M -c:a aac -f mpegts "$tmp/rec/clip.ts"

# The provider: five channels whose live streams run at the clip's own pace.
channels=$(seq 1 "$live" | jq -sc 'map({stream_id: ., name: "Sender \(.)"})')
cat >"$tmp/provider.json" <<JSON
{"username": "soak", "password": "soak-provider-pw",
 "user_info": {"active_cons": "0", "max_connections": "$live"},
 "channels": $channels, "streams": {"live/*": {"rate": "realtime"}}}
JSON
"$build/tools/fake-provider/fake-provider" --config "$tmp/provider.json" >"$tmp/provider.out" &
for _ in $(seq 100); do grep -q FAKE_PROVIDER_READY "$tmp/provider.out" && break; sleep 0.1; done
provider=$(sed -n 's/^FAKE_PROVIDER_READY //p' "$tmp/provider.out")

# One paired profile, 500 finished recordings of the clip (a library of a
# usual size), and the provider access.
token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
jq -n --arg clip "$tmp/rec/clip.ts" --arg dir "$tmp/aufnahmen" --arg token "$token" --arg provider "$provider" \
  --argjson live "$live" '
  {provider: {server: $provider, username: "soak", password: "soak-provider-pw", maxConnections: $live}} as $p |
  {settings: ({setupDone: true, language: "de", recordDir: $dir, maxParallel: $live,
               padSet: true, padBefore: 0, padAfter: 0} + $p),
   devices: [{id: "soak0001", name: "Soak", platform: "ios", profile: "Soak", token: $token,
              paired: "2025-01-01T00:00:00Z", lastSeen: "0001-01-01T00:00:00Z", lastIp: ""} + $p],
   recordings: [range(500) | {id: "r\(.)", title: "Aufnahme \(.)", channelId: "1", channelName: "Sender 1",
                              start: "2025-01-01T20:00:00Z", end: "2025-01-01T21:00:00Z", kind: "other",
                              status: "done", file: $clip, size: 1, created: "2025-01-01T19:00:00Z"}]}' \
  >"$tmp/data/data.json"

port=18795
# No outside service: the network loop stays on the machine.
HOME="$tmp" KVL_RDAP_URL= KVL_IPV4_ECHO_URL= KVL_IPV6_DIAL= KVL_CLOUD_URL= \
  "$build/server/kavolind" -port "$port" -data "$tmp/data" >"$tmp/out" 2>"$tmp/err" &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf "$base/api/info" >/dev/null && break; sleep 0.2; done
auth="Authorization: Bearer $token"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# Five live recordings, running past the end of the soak.
now=$(date -u +%s)
ids=()
for ch in $(seq 1 "$live"); do
  body=$(jq -nc --arg ch "$ch" --arg s "$(date -u -d "@$now" +%FT%TZ)" \
    --arg e "$(date -u -d "@$((now + seconds + 300))" +%FT%TZ)" \
    '{title: "Soak live \($ch)", channelId: $ch, channelName: "Sender \($ch)", start: $s, end: $e}')
  ids+=("$(curl -sf -H "$auth" -H 'Content-Type: application/json' -d "$body" "$base/api/recordings" | jq -r .id)")
done
# Status and bytes on disk of each live recording, one line.
live_state() {
  local list status file
  list=$(curl -sf -H "$auth" "$base/api/recordings")
  for id in "${ids[@]}"; do
    status=$(jq -r --arg id "$id" '.[] | select(.id == $id) | .status' <<<"$list")
    file=$(jq -r --arg id "$id" '.[] | select(.id == $id) | .file // ""' <<<"$list")
    printf '%s:%s ' "$status" "$( [ -f "$file" ] && stat -c %s "$file" || echo 0)"
  done
}
for _ in $(seq 60); do
  [ "$(live_state | tr ' ' '\n' | grep -c '^recording:')" -eq "$live" ] && break
  sleep 1
done

# Counts the answers by status in every wrk thread; prints them at the end.
cat >"$tmp/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) statuses = {} end
function response(status, headers, body) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("statuses")) do total[k] = (total[k] or 0) + v end
  end
  local parts = {}
  for k, v in pairs(total) do table.insert(parts, k .. ": " .. v) end
  table.sort(parts)
  io.write("statuses " .. table.concat(parts, ", ") .. "\n")
end
LUA

# The segment paths of the clip's playlist, and the API mix.
curl -sf -H "$auth" "$base/api/recordings/r0/hls.m3u8" >"$tmp/playlist.m3u8"
segs=$(grep '^seg/' "$tmp/playlist.m3u8" | sed 's|^|"/api/recordings/r0/|; s|$|",|' | tr -d '\n')
{ cat "$tmp/count.lua"; cat <<LUA
local paths = {$segs}
local i = math.random(#paths)
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
} >"$tmp/seg.lua"
{ cat "$tmp/count.lua"; cat <<LUA
local h = {Authorization = "Bearer $token"}
local i, n = 0, 0
request = function()
  n = n + 1
  i = i % 7 + 1
  if i == 1 then return wrk.format("GET", "/api/info") end
  if i == 2 then return wrk.format("GET", "/api/status", h) end
  if i == 3 then return wrk.format("GET", "/api/recordings", h) end
  if i == 4 then return wrk.format("GET", "/api/progress", h) end
  if i == 5 then return wrk.format("GET", "/api/recordings/r" .. (n % 500) .. "/info", h) end
  if i == 6 then return wrk.format("GET", "/api/me", h) end
  return wrk.format("GET", "/api/devices", h)
end
LUA
} >"$tmp/api.lua"
# Watch positions, each saved to data.json before the answer: clients of their
# own, so their latencies are told apart from the reads'.
{ cat "$tmp/count.lua"; cat <<LUA
local j = {Authorization = "Bearer $token", ["Content-Type"] = "application/json"}
local n = 0
request = function()
  n = n + 1
  return wrk.format("PUT", "/api/progress/r" .. (n % 500), j, '{"pos":' .. (n % 3000) .. ',"dur":3600}')
end
LUA
} >"$tmp/put.lua"

rss_before=$(rss)
python3 "$root/bench/soak_idle.py" "$port" "$idle" "$seconds" >"$tmp/idle.txt" &
idle_pid=$!
sleep 5
wrk -t2 -c"$((api_clients - put_clients))" -d"${seconds}s" --timeout 10s --latency -s "$tmp/api.lua" -H "$auth" "$base" >"$tmp/api.txt" &
api_pid=$!
wrk -t1 -c"$put_clients" -d"${seconds}s" --timeout 10s --latency -s "$tmp/put.lua" -H "$auth" "$base" >"$tmp/put.txt" &
put_pid=$!
wrk -t1 -c"$seg_clients" -d"${seconds}s" --timeout 10s --latency -s "$tmp/seg.lua" -H "$auth" "$base" >"$tmp/seg.txt" &
seg_pid=$!

# Resident memory every 10 s; the first sample once the load runs.
start=$(date +%s) ticks0=$(cpu_ticks) samples=()
live_mid=""
while kill -0 "$api_pid" 2>/dev/null; do
  sleep 10
  kill -0 "$pid" 2>/dev/null || { echo "kavolind ended during the soak" >&2; cat "$tmp/err" >&2; exit 1; }
  samples+=("$(($(date +%s) - start)):$(rss)")
  if [ -z "$live_mid" ] && [ $(($(date +%s) - start)) -ge $((seconds / 2)) ]; then live_mid=$(live_state); fi
done
wait "$api_pid" "$put_pid" "$seg_pid" || true
ticks1=$(cpu_ticks)
wait "$idle_pid" || true
live_end=$(live_state)

# wrk's own counts: requests, p99, answers other than 2xx/3xx, socket errors.
wrk_summary() {
  local f="$1" label="$2"
  local reqs p99 non2xx sock
  reqs=$(awk '/requests in/ {print $1}' "$f")
  p99=$(awk '$1 == "99%" {print $2}' "$f")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$f")
  sock=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$f")
  printf '%-9s %s requests (%s/s), p50 %s, p99 %s, errors %d (non-2xx %d, socket %d); %s\n' "$label:" "$reqs" \
    "$(awk '/Requests\/sec/ {print $2}' "$f")" "$(awk '$1 == "50%" {print $2}' "$f")" "$p99" \
    $((${non2xx:-0} + ${sock:-0})) "${non2xx:-0}" "${sock:-0}" "$(grep '^statuses' "$f")"
  grep 'Socket errors' "$f" || true
}
n=${#samples[@]}
echo "soak: ${seconds}s; $idle idle, $api_clients API and $seg_clients segment clients, $live live recordings"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; kavolind used $(( (ticks1 - ticks0) * 100 / $(getconf CLK_TCK) / seconds ))% of one core"
wrk_summary "$tmp/api.txt" api-read
wrk_summary "$tmp/put.txt" api-put
wrk_summary "$tmp/seg.txt" segments
cat "$tmp/idle.txt"
echo "live (status:bytes): middle $live_mid; end $live_end"
echo "RSS KiB: before load $rss_before; start ${samples[0]#*:}; middle ${samples[$((n / 2))]#*:}; end ${samples[$((n - 1))]#*:}"
echo "RSS samples (s:KiB): ${samples[*]}"
errors_logged=$(grep -c 'Fehler\|fehlgeschlagen' "$tmp/err" || true)
echo "log lines with Fehler/fehlgeschlagen: $errors_logged"
