#!/usr/bin/env bash
# Installs what is missing, builds kavolind (optimised) and runs it.
# Arguments are passed to kavolind, e.g. scripts/run.sh -port 9000 -data /tmp/kvl
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" >&2
build="$root/build/release"
export CCACHE_SLOPPINESS=pch_defines,time_macros
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVL_TESTS=OFF >/dev/null
# Standard output is the server's alone (its ready line); the build's goes to standard error.
ninja -C "$build" kavolind >&2
exec "$build/server/kavolind" "$@"
