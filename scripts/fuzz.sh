#!/usr/bin/env bash
# Builds the fuzz build (build/fuzz: clang-15, libFuzzer, ASan+UBSan) and runs
# each fuzz target for the given seconds (default 300), one after the other at
# the lowest priority, printing executions and findings per target. Names after
# the seconds pick targets (default: all of fuzz/targets.cmake); --runs N ends
# a target after N executions when that comes before the seconds.
#   scripts/fuzz.sh [--runs N] [seconds] [target...]
# Inputs that reach new code collect in build/fuzz/runs/corpus/<target>/;
# findings in build/fuzz/runs/findings/<target>/. Reproduce one with
#   build/fuzz/fuzz/fuzz_<target> <file>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=()
if [ "${1:-}" = --runs ]; then
  runs=(-runs="$2")
  shift 2
fi
seconds="${1:-300}"
shift $(($# > 0 ? 1 : 0))
"$root/scripts/install-deps.sh" --fuzz
build="$root/build/fuzz"
export CCACHE_SLOPPINESS=pch_defines,time_macros
"$root/scripts/fuzz-build.sh" "$build"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n '/^set(KVL_FUZZ_TARGETS/,/^)/{/^  /s/^  //p}' "$root/fuzz/targets.cmake")
fi
status=0
for t in "${targets[@]}"; do
  KVL_FUZZ_FAIL_ON_FINDINGS=1 nice -n 19 "$root/fuzz/run_target.sh" "$build/fuzz/fuzz_$t" "$seconds" "$build/runs" "${runs[@]}" || status=1
done
exit "$status"
