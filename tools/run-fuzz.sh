#!/usr/bin/env bash
# make fuzz: runs each fuzz target of the fuzz preset (build/fuzz) for a set
# number of inputs or a set time, whichever ends first, one after the other
# on one core, and prints per target the inputs run, the seconds, inputs per
# second, the coverage (edges and features libFuzzer counted) and whether it
# found a crash.
#
#   FUZZ_RUNS     inputs per target (default 10000000)
#   FUZZ_TIME     seconds per target at most (default 600)
#   FUZZ_TARGETS  which targets (default: all five)
#
# Each target starts from the committed seeds (tests/fuzz/corpus/<target>)
# and what earlier runs found (build/fuzz/corpus/<target>). A crash leaves
# its input in build/fuzz/artifacts/; copied into tests/fuzz/corpus/<target>/
# it is replayed by every `make test` from then on.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz
runs=${FUZZ_RUNS:-10000000}
time=${FUZZ_TIME:-600}
targets=${FUZZ_TARGETS:-"reply_matching beacon_read scenario wire trace_escape"}
mkdir -p "$build/logs" "$build/artifacts"
# Short allocation stacks: the sanitizer records one per allocation, and the
# full depth would cost more than the targets themselves.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=4:quarantine_size_mb=32}

max_len() {
  case $1 in
    wire|trace_escape) echo 4096 ;;
    *) echo 512 ;;
  esac
}

status=0
rows=()
for t in $targets; do
  exe=$build/tests/fuzz/fuzz_$t
  if [ ! -x "$exe" ]; then
    echo "vaivel: $exe is not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 2
  fi
  mkdir -p "$build/corpus/$t"
  log=$build/logs/$t.log
  echo "fuzzing $t: up to $runs inputs or $time s (log: $log)"
  "$exe" -runs="$runs" -max_total_time="$time" -max_len="$(max_len "$t")" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corp=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p')
  if [ $rc -eq 0 ]; then
    result="no crash"
  else
    status=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    result="CRASH (exit $rc${artifact:+, input $artifact}; see $log)"
  fi
  rows+=("$(printf '%-15s %12s %7s %10s %7s %8s %7s  %s' "$t" "${inputs:-?}" "${secs:-?}" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result")")
done

echo
printf '%-15s %12s %7s %10s %7s %8s %7s  %s\n' target inputs seconds inputs/s edges features corpus result
for r in "${rows[@]}"; do echo "$r"; done
exit $status
