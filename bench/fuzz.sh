#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang-19 with ASan and UBSan)
# and runs each for a set time, starting from its seed corpus in fuzz/corpus/.
#
#   bench/fuzz.sh [-j JOBS] [SECONDS] [TARGET...]
#
# SECONDS defaults to 60; TARGET names are the fuzz/<name>.cc files (all by
# default); JOBS targets run at once (default 1). What a run discovers is kept
# in build/fuzz/corpus/<name> so later runs start from it; inputs that fail go
# to build/fuzz/findings/<name>/ and each run's output to build/fuzz/logs/.
# Prints executions and findings per target; exits 1 when anything was found.
#
# For long runs while the tree changes: FUZZ_BIN names a directory holding
# copies of the executables (nothing is built then) and FUZZ_OUT another place
# for corpora, findings and logs. FUZZ_UNIT_TIMEOUT is the seconds of clock
# time one input may take before it counts as a hang or is kept as a slow
# input (default 10, libFuzzer's own figure for slow inputs).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=1
if [ "${1:-}" = "-j" ]; then
  jobs="$2"
  shift 2
fi
seconds="${1:-60}"
[ $# -gt 0 ] && shift
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*.cc; do targets+=("$(basename "$f" .cc)"); done
fi

bin="${FUZZ_BIN:-}"
if [ -z "$bin" ]; then
  [ -f build/fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
  nice cmake --build build/fuzz --target fuzzers -j2
  bin=build/fuzz/fuzz
fi

out="${FUZZ_OUT:-build/fuzz}"
mkdir -p "$out/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

run_one() {
  local name="$1"
  local work="$out/corpus/$name" findings="$out/findings/$name"
  mkdir -p "$work" "$findings"
  # Finding files of earlier runs stay; only new ones count for this run.
  local before
  before=$(find "$findings" -type f | wc -l)
  local status=0
  nice "$bin/velmaron_fuzz_$name" -max_total_time="$seconds" \
    -timeout="$unit_timeout" -report_slow_units="$unit_timeout" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "fuzz/corpus/$name" \
    >"$out/logs/$name.log" 2>&1 || status=$?
  local after execs
  after=$(find "$findings" -type f | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log" | tail -1)
  printf '%-16s %6ss %12s executions %5s corpus %3s findings%s\n' "$name" "$seconds" \
    "${execs:-?}" "$(find "$work" -type f | wc -l)" "$((after - before))" \
    "$([ "$status" -ne 0 ] && echo "  (exit $status, see $out/logs/$name.log)")"
  [ "$status" -eq 0 ] && [ "$after" -eq "$before" ]
}
export -f run_one
unit_timeout="${FUZZ_UNIT_TIMEOUT:-10}"
export bin out seconds unit_timeout

failed=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {} || failed=1
exit "$failed"
