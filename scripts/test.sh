#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit and process-level).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" --tests
build="$root/build/test"
export CCACHE_SLOPPINESS=pch_defines,time_macros
# The fuzz targets' short runs (fuzz/) join the tests where clang-15 is
# installed, as it is after install-deps.sh --tests.
fuzz_build=""
if command -v clang++-15 >/dev/null; then
  fuzz_build="$root/build/fuzz"
  "$root/scripts/fuzz-build.sh" "$fuzz_build"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVL_SANITIZE=ON -DKVL_TESTS=ON \
  -DKVL_FUZZ_BUILD="$fuzz_build" >/dev/null
ninja -C "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
