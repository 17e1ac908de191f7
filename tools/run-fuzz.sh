#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make fuzz: runs each fuzz target of the fuzz preset (build/fuzz) for a set
# number of inputs or a set time, whichever ends first, up to FUZZ_JOBS of
# them at once (each on one core), and prints per target the inputs run,
# the seconds, inputs per second, the coverage (edges and features
# libFuzzer counted), the corpus size and whether it found a crash.
#
#   FUZZ_RUNS     inputs per target (default 10000000)
#   FUZZ_TIME     seconds per target at most (default 600)
#   FUZZ_TARGETS  which targets (default: all five)
#   FUZZ_JOBS     targets run at once (default: the cores there are, at
#                 most five): with the defaults the whole run takes at most
#                 FUZZ_TIME seconds on five cores, 2 x FUZZ_TIME on three,
#                 5 x FUZZ_TIME on one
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
cores=$(nproc 2>/dev/null || echo 1)
jobs=${FUZZ_JOBS:-$((cores < 5 ? cores : 5))}
case $jobs in
  '' | *[!0-9]* | 0) echo "vaivel: FUZZ_JOBS must be a whole number of at least 1, not '$jobs'" >&2; exit 2 ;;
esac
for v in "$runs" "$time"; do
  case $v in
    '' | *[!0-9]*) echo "vaivel: FUZZ_RUNS and FUZZ_TIME must be whole numbers, not '$v'" >&2; exit 2 ;;
  esac
done
mkdir -p "$build/logs" "$build/artifacts"
# No allocation stacks: the address sanitizer would record one per
# allocation, which costs more than some targets themselves. Its checks are
# the same; a report then says where the bad access was but not where the
# memory was allocated or freed: run the input kept in build/fuzz/artifacts/
# again through the target (build/fuzz/tests/fuzz/fuzz_<target> FILE) for
# the whole report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0:quarantine_size_mb=32}
sanitizers=$(sed -n 's/^VAIVEL_FUZZ_SANITIZERS:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)

max_len() {
  case $1 in
    wire|trace_escape) echo 4096 ;;
    *) echo 512 ;;
  esac
}

for t in $targets; do
  if [ ! -x "$build/tests/fuzz/fuzz_$t" ]; then
    echo "vaivel: $build/tests/fuzz/fuzz_$t is not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 2
  fi
done

# One target's run; its exit status goes to logs/<target>.rc, the processor
# time it took (user and system seconds) to logs/<target>.cpu.
fuzz_one() {
  local t=$1 log=$build/logs/$1.log rc TIMEFORMAT='%3U %3S'
  mkdir -p "$build/corpus/$t"
  { time "$build/tests/fuzz/fuzz_$t" -runs="$runs" -max_total_time="$time" -max_len="$(max_len "$t")" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "tests/fuzz/corpus/$t" \
    >"$log" 2>&1; } 2>"$build/logs/$t.cpu"
  rc=$?
  echo $rc >"$build/logs/$t.rc"
}

# Stops the runs still going when make fuzz is interrupted.
trap 'kill $(jobs -p) 2>/dev/null; exit 130' INT TERM
start=$(date +%s)
running=0
for t in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  rm -f "$build/logs/$t.rc"
  echo "fuzzing $t: up to $runs inputs or $time s (log: $build/logs/$t.log)"
  fuzz_one "$t" &
  running=$((running + 1))
done
wait
trap - INT TERM

status=0
echo
echo "sanitizers: ${sanitizers:-?}; $jobs target(s) at once, each on one core; $(($(date +%s) - start)) s in all"
# inputs/s is over the wall-clock seconds; per core-s over the processor
# time the target used, which on a loaded machine is less than the wall
# time (the figure for one core of its own).
printf '%-15s %12s %7s %10s %10s %7s %8s %7s  %s\n' target inputs seconds inputs/s "per core-s" edges features \
  corpus result
for t in $targets; do
  log=$build/logs/$t.log
  rc=$(cat "$build/logs/$t.rc" 2>/dev/null || echo '?')
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corp=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p')
  percore=$(awk -v n="${inputs:-0}" 'NF == 2 && $1 + $2 > 0 { printf "%d", n / ($1 + $2) }' \
    "$build/logs/$t.cpu" 2>/dev/null)
  if [ "$rc" = 0 ]; then
    result="no crash"
  else
    status=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    result="CRASH (exit $rc${artifact:+, input $artifact}; see $log)"
  fi
  printf '%-15s %12s %7s %10s %10s %7s %8s %7s  %s\n' "$t" "${inputs:-?}" "${secs:-?}" "${rate:-?}" \
    "${percore:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done
exit $status
