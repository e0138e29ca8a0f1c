#!/usr/bin/env bash
# The fake cloud driven by curl, jq and openssl, inside a network namespace of
# its own: documentation addresses on lo and on a veth pair stand in for the
# public side, so nothing leaves the machine.
#
#   fake_cloud_test.sh <path of fake-cloud>
set -uo pipefail
fake="$1"
if [ -z "${KVL_FAKE_CLOUD_NETNS:-}" ]; then
  exec unshare --net env KVL_FAKE_CLOUD_NETNS=1 bash "$0" "$@"
fi

passed=0
failed=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
  fi
}

# lo: 127.0.0.1 and 203.0.113.0/24 (all local). v0: 198.51.100.1/24, whose
# 198.51.100.9 has a neighbour entry that nothing answers, so a connection
# attempt there hangs until its time-out. No IPv6 route beyond ::1.
ip link set lo up
ip addr add 203.0.113.1/24 dev lo
ip link add v0 type veth peer name v1
ip addr add 198.51.100.1/24 dev v0
ip link set v0 up
ip link set v1 up
ip neigh add 198.51.100.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent

work="$(mktemp -d)"
fakepid=""
cleanup() {
  [ -n "$fakepid" ] && kill "$fakepid" 2>/dev/null && wait "$fakepid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

key="test-publishable-key-0123456789abcdefghijklmn"
sid="0123456789abcdef01234567"
secret="89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567"
other_sid="fedcba9876543210fedcba98"

mkdir "$work/releases"
head -c 300000 /dev/urandom >"$work/releases/Kavolin-0.7.zip"
echo '{"version":"0.7","archive":"Kavolin-0.7.zip","notes":"Neu in 0.7","date":"2025-07-01"}' >"$work/releases/0.7.json"
echo '{"version":"0.6","url":"https://example.invalid/0.6.zip","sha256":"aa","signature":"bb"}' >"$work/releases/0.6.json"
echo '{"version":"0.10","platform":"linux","url":"https://example.invalid/0.10.zip"}' >"$work/releases/0.10.json"
openssl genpkey -algorithm ed25519 -out "$work/sign.pem" 2>/dev/null
openssl pkey -in "$work/sign.pem" -pubout -out "$work/sign.pub" 2>/dev/null

cat >"$work/config.json" <<EOF
{
  "bind": "0.0.0.0",
  "api_key": "$key",
  "releases_dir": "$work/releases",
  "signing_key": "$work/sign.pem",
  "port_check": {"dial_timeout_ms": 1000, "answer_timeout_ms": 1000},
  "rdap": [
    {"prefix": "203.0.113.0/24", "name": "EXAMPLE-NET", "org": "Deutsche Telekom AG", "country": "DE"},
    {"prefix": "203.0.113.0/25", "name": "SMALLER-NET", "org": "Vodafone GmbH", "country": "DE"},
    {"prefix": "2001:db8:1::/48", "name": "V6-NET", "org": "Vodafone GmbH", "country": "DE"}
  ]
}
EOF

"$fake" --config "$work/config.json" >"$work/out" 2>"$work/err" &
fakepid=$!
for _ in $(seq 100); do grep -q FAKE_CLOUD_READY "$work/out" 2>/dev/null && break; sleep 0.05; done
port="$(sed -n 's/^FAKE_CLOUD_READY http:\/\/0\.0\.0\.0:\([0-9]*\)$/\1/p' "$work/out")"
check "ready line" "1" "$([ -n "$port" ] && echo 1)"
base="http://127.0.0.1:$port"

cloud() {  # cloud PATH BODY [curl options...]: status and body on two lines
  local path="$1" body="$2"
  shift 2
  curl -s -o "$work/body" -w '%{http_code}\n' -H "apikey: $key" -H 'Content-Type: application/json' \
    --data-binary "$body" "$@" "$base$path"
  cat "$work/body"
}
control() { curl -s -o /dev/null -w '%{http_code}' --data-binary "$1" "$base/_control"; }

# --- IPv4 echo: the caller's address, or the configured answer ---
check "echo answers the caller" "203.0.113.5" "$(curl -s --interface 203.0.113.5 "http://203.0.113.1:$port/")"
control '{"echo_answer": "198.51.100.77"}' >/dev/null
check "echo answers the configured address" "198.51.100.77" "$(curl -s "$base/")"

# --- RDAP: the most specific network, 404 outside, 400 for no address ---
r="$(curl -s -D "$work/head" "$base/ip/203.0.113.5")"
check "rdap type" "1" "$(grep -ci '^content-type: application/rdap+json' "$work/head")"
check "rdap most specific" "SMALLER-NET 203.0.113.0 203.0.113.127 Vodafone GmbH" \
  "$(jq -r '[.name, .startAddress, .endAddress, .entities[0].vcardArray[1][1][3]] | join(" ")' <<<"$r")"
check "rdap wider" "EXAMPLE-NET" "$(curl -s "$base/ip/203.0.113.200" | jq -r .name)"
check "rdap escaped IPv6" "V6-NET v6" "$(curl -s "$base/ip/2001%3Adb8%3A1%3A%3A5" | jq -r '.name + " " + .ipVersion')"
check "rdap unknown" "404" "$(curl -s -o /dev/null -w '%{http_code}' "$base/ip/198.51.100.1")"
check "rdap no address" "400" "$(curl -s -o /dev/null -w '%{http_code}' "$base/ip/kein-host")"

# --- update check from the releases folder, archive download, signature ---
r="$(cloud /functions/v1/server-update '{"version":"0.5","platform":"mac"}')"
check "update status" "200" "$(head -1 <<<"$r")"
latest="$(tail -n +2 <<<"$r")"
check "update newest for mac" "0.7 Neu in 0.7 2025-07-01" "$(jq -r '.latest | [.version, .notes, .date] | join(" ")' <<<"$latest")"
check "update digest" "$(sha256sum "$work/releases/Kavolin-0.7.zip" | cut -d' ' -f1)" "$(jq -r .latest.sha256 <<<"$latest")"
curl -s -o "$work/download.zip" "$(jq -r .latest.url <<<"$latest")"
check "archive download" "0" "$(cmp -s "$work/download.zip" "$work/releases/Kavolin-0.7.zip"; echo $?)"
openssl dgst -sha256 -binary "$work/releases/Kavolin-0.7.zip" >"$work/digest.bin"
jq -r .latest.signature <<<"$latest" | base64 -d >"$work/sig.bin"
check "signature verifies" "0" "$(openssl pkeyutl -verify -pubin -inkey "$work/sign.pub" -rawin \
  -in "$work/digest.bin" -sigfile "$work/sig.bin" >/dev/null 2>&1; echo $?)"
check "feed for linux" "0.10" "$(curl -s "$base/feed?platform=linux" | jq -r .latest.version)"
check "update without key" "401" "$(curl -s -o /dev/null -w '%{http_code}' -d '{}' "$base/functions/v1/server-update")"
check "archive outside the folder" "404" "$(curl -s -o /dev/null -w '%{http_code}' "$base/releases/..%2Fconfig.json")"

# --- endpoint report: key and bearer, stored per server, secret checked ---
report="{\"p_server\":\"$sid\",\"p_secret\":\"$secret\",\"p_endpoints\":[\"https://203.0.113.5:8443\"]}"
check "report without bearer" "401" "$(cloud /rest/v1/rpc/media_server_report "$report" | head -1)"
check "report" "204" "$(cloud /rest/v1/rpc/media_server_report "$report" -H "Authorization: Bearer $key" | head -1)"
check "report stored" '["https://203.0.113.5:8443"]' "$(curl -s "$base/_state" | jq -c ".servers[\"$sid\"].endpoints")"
wrong="{\"p_server\":\"$sid\",\"p_secret\":\"${secret//8/9}\",\"p_endpoints\":[]}"
check "report with another secret" "403" "$(cloud /rest/v1/rpc/media_server_report "$wrong" -H "Authorization: Bearer $key" | head -1)"
check "report with http endpoint" "400" "$(cloud /rest/v1/rpc/media_server_report \
  "{\"p_server\":\"$sid\",\"p_secret\":\"$secret\",\"p_endpoints\":[\"http://x\"]}" -H "Authorization: Bearer $key" | head -1)"

# --- consent log ---
item='{"user_key":"00112233445566778899aabb","version":"2025-05","action":"accepted","at":"2025-06-01T12:00:00+02:00"}'
r="$(cloud /functions/v1/consent-log "{\"server_id\":\"$sid\",\"secret\":\"$secret\",\"items\":[$item,$item]}")"
check "consent batch" "200 2" "$(head -1 <<<"$r") $(tail -n +2 <<<"$r" | jq .stored)"
check "consent bad action" "400" "$(cloud /functions/v1/consent-log \
  "{\"server_id\":\"$sid\",\"secret\":\"$secret\",\"items\":[${item/accepted/maybe}]}" | head -1)"
check "consent without items" "400" "$(cloud /functions/v1/consent-log "{\"server_id\":\"$sid\",\"secret\":\"$secret\",\"items\":[]}" | head -1)"

# --- diagnostics: numbered reports ---
diag="{\"server_id\":\"$sid\",\"secret\":\"$secret\",\"version\":\"0.5\",\"message\":\"Hilfe\",\"contact\":\"\",\"report\":{}}"
check "first report number" "1001" "$(cloud /functions/v1/diagnostics "$diag" | tail -n +2 | jq -r .code)"
check "second report number" "1002" "$(cloud /functions/v1/diagnostics "$diag" | tail -n +2 | jq -r .code)"
r="$(cloud /functions/v1/diagnostics "${diag/Hilfe/}")"
check "report without message" "400 false" "$(head -1 <<<"$r") $(jq -r .ok "$work/body")"

# --- port check: each reason from a real dial ---
pc() { echo "{\"hosts\":$1,\"port\":$2,\"nonce\":\"00112233445566778899aabbccddeeff\",\"server_id\":\"$sid\",\"secret\":\"$secret\"}"; }
start=$(date +%s%N)
r="$(cloud /functions/v1/port-check "$(pc '["198.51.100.9","2001:db8:ffff::1","[203.0.113.1]","kein.host"]' 9)")"
took=$((($(date +%s%N) - start) / 1000000))
results="$(tail -n +2 <<<"$r")"
check "port check reasons" "IPv4 198.51.100.9 false timeout|IPv6 2001:db8:ffff::1 false unreachable|IPv4 203.0.113.1 false refused|IPv4 kein.host false unreachable" \
  "$(jq -r '[.results[] | [.family, .host, (.ok | tostring), .reason] | join(" ")] | join("|")' <<<"$results")"
check "port check dials at once" "1" "$([ "$took" -lt 2500 ] && echo 1 || echo "$took ms")"
# The fake cloud's own port: something answers, but not the probe.
r="$(cloud /functions/v1/port-check "$(pc '["203.0.113.1"]' "$port")")"
check "port check other device" "wrong-device" "$(tail -n +2 <<<"$r" | jq -r '.results[0].reason')"
check "port check details" "true" "$(curl -s "$base/_state" | jq '[.port_checks[].results[] | .detail != ""] | all')"
r="$(cloud /functions/v1/port-check "$(pc '[]' 70000)")"
check "port check bad port" "400 bad-request" "$(head -1 <<<"$r") $(jq -r .reason "$work/body")"

control '{"require_registration": true, "port_check": {"limit": 1}}' >/dev/null
r="$(cloud /functions/v1/port-check "{\"hosts\":[],\"port\":8443,\"nonce\":\"00\",\"server_id\":\"$other_sid\",\"secret\":\"$secret\"}")"
check "unregistered server" "403 unregistered" "$(head -1 <<<"$r") $(jq -r .reason "$work/body")"
check "registered server" "200" "$(cloud /functions/v1/port-check "$(pc '[]' 8443)" | head -1)"
check "limit" "429 limit" "$(cloud /functions/v1/port-check "$(pc '[]' 8443)" | head -1) $(jq -r .reason "$work/body")"

# --- knobs: status for the first request only, oversize, malformed, drop, delay ---
control '{"routes": {"diagnostics": {"status": 503, "first": 1}}}' >/dev/null
check "status knob first" "503" "$(cloud /functions/v1/diagnostics "$diag" | head -1)"
check "status knob after first" "200" "$(cloud /functions/v1/diagnostics "$diag" | head -1)"
control '{"routes": {"diagnostics": null}}' >/dev/null
control '{"routes": {"server-update": {"oversize": 70000}}}' >/dev/null
cloud /functions/v1/server-update '{}' >/dev/null
check "oversize knob" "70000 object" "$(stat -c %s "$work/body") $(jq -r type "$work/body")"
control '{"routes": {"server-update": {"status": 200, "body": "<html>"}}}' >/dev/null
check "malformed knob" "<html>" "$(cloud /functions/v1/server-update '{}' | tail -1)"
control '{"routes": {"server-update": {"drop": true}}}' >/dev/null
curl -s -o /dev/null -d '{}' "$base/functions/v1/server-update"
check "drop knob" "52" "$?"
control '{"routes": {"server-update": {"delay_ms": 3000}}}' >/dev/null
curl -s -o /dev/null --max-time 1 -d '{}' "$base/functions/v1/server-update"
check "delay knob" "28" "$?"

# --- control: refused patches change nothing ---
check "unknown key" "400" "$(control '{"no_such_key": 1}')"
check "unknown route" "400" "$(control '{"routes": {"nope": {}}}')"
check "bad prefix" "400" "$(control '{"rdap": [{"prefix": "203.0.113.0/33", "name": "x"}]}')"
check "config kept" "1" "$(curl -s "$base/_control" | jq '.port_check.limit')"

# --- no secret in the clear in what the fake keeps ---
check "key not logged" "0" "$(curl -s "$base/_requests" | grep -c "$key")"
check "secret not kept" "0" "$(curl -s "$base/_state" | grep -c "$secret")"
curl -s -o /dev/null -X POST "$base/_reset"
check "reset" "0 {}" "$(curl -s "$base/_requests" | jq length) $(curl -s "$base/_state" | jq -c .servers)"

echo "fake_cloud: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
