#!/usr/bin/env bash
# Resident memory of kavolind per idle TLS connection on the remote port: 1,000
# connections that each made one request, over HTTP/1.1 and over HTTP/2.
# Goal: <= 64 KiB each.
# Usage: bench/https_idle.sh [build-folder]   (a Release build of kavolind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
count="${KVL_BENCH_CONNECTIONS:-1000}"
ulimit -n 8192
. "$root/bench/against_nginx.sh"
mkdir -p "$tmp/data"
echo '{"settings":{"setupDone":true,"language":"de","remotePort":18797}}' >"$tmp/data/data.json"
for proto in http/1.1 h2; do
  start_kavolind 18798
  pid=$(jobs -p | tail -1)
  python3 "$root/bench/https_idle.py" "$pid" 18797 "$count" "$proto"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
