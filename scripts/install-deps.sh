#!/usr/bin/env bash
# Installs every Debian package and npm package the project needs; with --tests also
# what the tests need (Chromium and the browser test packages, and clang with
# libFuzzer for the fuzz build's short runs), with --fuzz only the fuzz build's
# compiler on top of the build's packages, with --package the package checks
# (lintian, systemd-analyze), with --fresh-machine debootstrap for
# scripts/check-fresh-machine.sh. Idempotent: when everything is present it only
# checks and returns.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tests=0 package=0 fresh=0 fuzz=0
for arg in "$@"; do
  case "$arg" in
    --tests) tests=1; fuzz=1 ;;
    --fuzz) fuzz=1 ;;
    --package) package=1 ;;
    --fresh-machine) fresh=1 ;;
    *) echo "install-deps.sh: unknown option $arg (--tests, --fuzz, --package, --fresh-machine)" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  # the build fetches the web players from the npm registry over HTTPS
  ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libnghttp2-dev libre2-dev libarchive-dev libpugixml-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg curl openssl librsvg2-bin
  # kavolinbar's tray on Linux
  libgtk-3-dev libayatana-appindicator3-dev xdg-utils
)
if ((tests)); then
  PACKAGES+=(chromium fonts-dejavu-core)
  # systemd-analyze for the check of the systemd units
  PACKAGES+=(systemd)
  # the throw-away desktop of the launcher's process test
  PACKAGES+=(xvfb dbus-daemon)
  # A real UPnP router for the gateway client's tests, run in network namespaces
  # (the daemon alone, without the package that would start it as a service).
  PACKAGES+=(iproute2 nftables miniupnpd-nftables miniupnpc)
  # The fake cloud's test reads its answers with jq.
  PACKAGES+=(jq)
  # HTTP/2 peers for the HTTPS listener's tests.
  PACKAGES+=(nghttp2-client)
  # Other programs' view of the backup archive: Info-ZIP and Python's zipfile.
  PACKAGES+=(zip unzip python3)
fi
if ((package)); then PACKAGES+=(lintian systemd); fi
# A minimal Debian root and the tools to run a server in it without its own ports.
if ((fresh)); then PACKAGES+=(debootstrap debian-archive-keyring util-linux iproute2 curl); fi
# The fuzz build (fuzz/, scripts/fuzz.sh): clang with libFuzzer.
if ((fuzz)); then PACKAGES+=(clang-15 libfuzzer-15-dev); fi
# The build installs the page's player libraries with npm; the browser tests run
# on node. Debian's nodejs only when no node is there already.
if ! command -v node >/dev/null; then PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # Other builds on the same machine may hold the package lock for a while.
  lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock[@]}" update -qq
  $SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core for the browser tests, at the version the lock file pins.
web_tests="$root/tests/web"
if ((tests)) && { [ ! -f "$web_tests/node_modules/.package-lock.json" ] ||
   [ "$web_tests/package-lock.json" -nt "$web_tests/node_modules/.package-lock.json" ]; }; then
  echo "Installing the browser test packages (npm ci)" >&2
  (cd "$web_tests" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
