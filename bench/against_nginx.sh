# Sourced by the benchmarks that compare kavolind with nginx on loopback:
# tools, a release kavolind, a temporary folder, nginx, and wrk runs.
# Expects `build` (the build folder); sets `tmp`.

need() {
  for p in "$@"; do
    command -v "$p" >/dev/null || apt-get install -y -qq "$p" >/dev/null
  done
}

need nginx wrk curl
[ -x "$build/server/kavolind" ] || ninja -C "$build" kavolind
tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx's workers run as another user
# Waits for the servers to end before their folder goes, so that none writes
# into it while it is removed.
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null; rm -rf "$tmp"' EXIT

# kavolind on `port` with the data folder `$tmp/data`, once it answers.
start_kavolind() {
  local port="$1"
  HOME="$tmp" "$build/server/kavolind" -port "$port" -data "$tmp/data" >"$tmp/out" 2>"$tmp/err" &
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/info" >/dev/null && return; sleep 0.2; done
  echo "kavolind did not start" >&2
  exit 1
}

# nginx serving `$tmp/www` on `port` with `workers` worker processes;
# `sendfile` on for large files (for small ones it only costs nginx time).
# With a certificate and key file as fourth and fifth arguments it serves
# HTTPS with them (TLS 1.2+, HTTP/1.1).
start_nginx() {
  local port="$1" workers="$2" sendfile="$3" listen="127.0.0.1:$1" tls=""
  if [ -n "${4:-}" ]; then
    listen="127.0.0.1:$port ssl"
    tls="ssl_certificate $4; ssl_certificate_key $5; ssl_protocols TLSv1.2 TLSv1.3;"
  fi
  cat >"$tmp/nginx.conf" <<CONF
worker_processes $workers;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile $sendfile;
  tcp_nopush $sendfile;
  keepalive_requests 1000000;
  server { listen $listen; $tls root $tmp/www; disable_symlinks off; }
}
CONF
  nginx -c "$tmp/nginx.conf" -g 'daemon off;' &
  sleep 0.5
}

# Requests per second of one wrk run (its arguments as given). An error
# answer is cheaper than the real one: a run with any is no figure.
wrk_rate() {
  wrk "$@" >"$tmp/wrk.txt"
  if grep -q 'Non-2xx' "$tmp/wrk.txt"; then echo "error answers from ${*: -1}" >&2; exit 1; fi
  grep 'Transfer/sec' "$tmp/wrk.txt" >&2
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.txt"
}

# Prints both rates and their ratio against `goal`.
report() {
  local ours_label="$1" ours="$2" theirs_label="$3" theirs="$4" goal="$5"
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  printf '%-24s %s req/s\n' "$ours_label:" "$ours" "$theirs_label:" "$theirs"
  awk -v a="$ours" -v b="$theirs" -v g="$goal" 'BEGIN { printf "ratio: %.2f (goal >= %s)\n", a / b, g }'
}
