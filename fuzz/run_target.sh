#!/usr/bin/env bash
# Runs one fuzz program: first every input of its kept corpus (fuzz/corpus/<name>,
# a regression run), then new inputs until `seconds` have passed. Inputs that
# reach new code are kept in <out>/corpus/<name>, never in the repository;
# findings land in <out>/findings/<name>/. Prints one line with the executions
# and the findings of this run. Exits non-zero when a kept input fails; a new
# finding of the timed part fails the run only with KVL_FUZZ_FAIL_ON_FINDINGS=1
# (scripts/fuzz.sh), since a test run must not turn red by chance: it is
# reported with its input, to be fixed and kept in the corpus.
#   run_target.sh <fuzz program> <seconds> <out> [libFuzzer options...]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$1" seconds="$2" out="$3"
shift 3
name="$(basename "$bin")"
name="${name#fuzz_}"
work="$out/corpus/$name"
findings="$out/findings/$name"
log="$out/logs/$name.log"
mkdir -p "$work" "$findings" "$(dirname "$log")"
stamp="$(mktemp)"
trap 'rm -f "$stamp"' EXIT

opts=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
      -artifact_prefix="$findings/")
# The dictionary named in targets.cmake (one per target at most).
dict="$(sed -n "s/^set(KVL_FUZZ_DICT_${name} \(.*\))$/\1/p" "$here/targets.cmake")"
if [ -n "$dict" ]; then opts+=(-dict="$here/dict/$dict.dict"); fi

# Stack traces with names and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/bin/llvm-symbolizer-15 /usr/bin/llvm-symbolizer; do
    if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH="$s"; break; fi
  done
fi
# The regression run: every kept input once, nothing new.
if ! "$bin" -runs=0 -timeout=25 -rss_limit_mb=2560 "$here/corpus/$name" >"$log.kept" 2>&1; then
  echo "fuzz_$name: a kept input fails; its output:" >&2
  tail -n 60 "$log.kept" >&2
  exit 1
fi
"$bin" "${opts[@]}" "$@" "$work" "$here/corpus/$name" >"$log" 2>&1
rc=$?
execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
# Slow-unit reports are kept beside the findings but fail nothing: a unit
# that once took long on a busy machine replays quickly.
found="$(find "$findings" -type f -newer "$stamp" ! -name 'slow-unit-*' | wc -l)"
printf '%-14s %12s executions  %d findings  (%d inputs in corpus, %s s)\n' \
  "$name" "${execs:-?}" "$found" "$(find "$work" "$here/corpus/$name" -type f | wc -l)" "$seconds"
if ((rc != 0)); then
  echo "fuzz_$name found a failing input (exit $rc), kept in $findings; its output:" >&2
  tail -n 60 "$log" >&2
  if [ "${KVL_FUZZ_FAIL_ON_FINDINGS:-0}" = 1 ]; then exit "$rc"; fi
fi
exit 0
