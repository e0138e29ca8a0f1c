#!/usr/bin/env bash
# Keep-alive throughput of GET /api/info with 64 connections, as a ratio to
# nginx serving a static file of the same body size on loopback.
# Usage: bench/http_info.sh [build-folder]   (a Release build of kavolind)
# KVL_NGINX_WORKERS: nginx's worker processes (1, or "auto" for one per core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
. "$root/bench/against_nginx.sh"

# A server past its setup, as the apps that poll this route meet it.
mkdir -p "$tmp/data" "$tmp/www"
echo '{"settings":{"setupDone":true,"language":"de","serverName":"Wohnzimmer"}}' >"$tmp/data/data.json"
port=18790
start_kavolind "$port"
curl -sf "http://127.0.0.1:$port/api/info" >"$tmp/info.json"
size=$(stat -c %s "$tmp/info.json")
head -c "$size" /dev/zero | tr '\0' 'x' >"$tmp/www/info.json"
start_nginx 18791 "${KVL_NGINX_WORKERS:-1}" off

ours=$(wrk_rate -t2 -c64 -d10s "http://127.0.0.1:$port/api/info")
theirs=$(wrk_rate -t2 -c64 -d10s "http://127.0.0.1:18791/info.json")
echo "body bytes: $size"
report "kavolind GET /api/info" "$ours" "nginx static file" "$theirs" 0.5
