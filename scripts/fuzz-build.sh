#!/usr/bin/env bash
# Configures and builds the fuzz programs into the given folder (default
# build/fuzz) with clang-15. Used by scripts/fuzz.sh and scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/fuzz}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DKVL_FUZZ=ON -DKVL_TESTS=OFF >/dev/null
ninja -C "$build" -j"$(nproc)" fuzzers
