#!/usr/bin/env bash
# Installs what is missing, builds kavolind (optimised) and runs it.
# Arguments are passed to kavolind, e.g. scripts/run.sh -port 9000 -data /tmp/kvl
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="$root/build/release"
export CCACHE_SLOPPINESS=pch_defines,time_macros
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVL_TESTS=OFF >/dev/null
ninja -C "$build" kavolind
exec "$build/server/kavolind" "$@"
