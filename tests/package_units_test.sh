#!/usr/bin/env bash
# Installs the server's package contents into a throw-away folder and verifies the
# systemd units there. Argument: the build folder.
set -euo pipefail
build="$1"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing: skipped" >&2; exit 77; }
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr --component server >/dev/null
"$(dirname "$0")/../scripts/verify-units.sh" "$stage"
