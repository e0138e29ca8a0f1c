#!/usr/bin/env bash
# Builds the release build (the one scripts/run.sh runs) and the Debian packages from
# it: build/release/packages/kavolin_<version>_<arch>.deb, and kavolinbar_….deb when
# the launcher is built. Checks the packages with lintian (errors fail) and the
# systemd units with systemd-analyze. Prints the paths of the packages on standard
# output; everything else goes to standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" --package >&2
build="$root/build/release"
export CCACHE_SLOPPINESS=pch_defines,time_macros
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVL_TESTS=OFF >/dev/null
ninja -C "$build" >&2
out="$build/packages"
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >&2)
rm -rf "$out/_CPack_Packages"
debs=("$out"/*.deb)

# The units as installed: systemd-analyze looks for the programs they start.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$stage"; done
"$root/scripts/verify-units.sh" "$stage" >&2

# Errors fail; warnings are shown.
lintian --fail-on error "${debs[@]}" >&2
printf '%s\n' "${debs[@]}"
