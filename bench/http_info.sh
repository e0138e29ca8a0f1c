#!/usr/bin/env bash
# Keep-alive throughput of GET /api/info with 64 connections, as a ratio to
# nginx serving a static file of the same body size on loopback.
# Usage: bench/http_info.sh [build-folder]   (a Release build of kavolind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
for p in nginx wrk; do
  command -v "$p" >/dev/null || { apt-get install -y -qq "$p" >/dev/null; }
done
[ -x "$build/server/kavolind" ] || ninja -C "$build" kavolind
tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx's workers run as another user
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT

# A server past its setup, as the apps that poll this route meet it.
mkdir -p "$tmp/data"
echo '{"settings":{"setupDone":true,"language":"de","serverName":"Wohnzimmer"}}' >"$tmp/data/data.json"
port=18790
KVL_DATA="$tmp/data" HOME="$tmp" "$build/server/kavolind" -port "$port" >"$tmp/out" 2>"$tmp/err" &
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/api/info" >"$tmp/info.json" && break; sleep 0.2; done
size=$(stat -c %s "$tmp/info.json")

mkdir -p "$tmp/www"
head -c "$size" /dev/zero | tr '\0' 'x' >"$tmp/www/info.json"
cat >"$tmp/nginx.conf" <<CONF
worker_processes ${KVL_NGINX_WORKERS:-1};
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:18791; root $tmp/www; }
}
CONF
nginx -c "$tmp/nginx.conf" -g 'daemon off;' &
sleep 0.5

# An error answer is cheaper than the real one: a run with any is no figure.
run() {
  wrk -t2 -c64 -d10s "$1" >"$tmp/wrk.txt"
  if grep -q 'Non-2xx' "$tmp/wrk.txt"; then echo "error answers from $1" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.txt"
}
ours=$(run "http://127.0.0.1:$port/api/info")
theirs=$(run "http://127.0.0.1:18791/info.json")
echo "body bytes: $size; load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "kavolind GET /api/info: $ours req/s"
echo "nginx static file:      $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio: %.2f (goal >= 0.5)\n", a / b }'
