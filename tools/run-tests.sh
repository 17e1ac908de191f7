#!/bin/sh
# The body of `make test`: every build and every ctest run, then the skip
# report, then one last line alone, "N passed, N failed, N skipped", the sum
# of every ctest run made here, so that CI records how many tests ran.
#
#   tools/run-tests.sh JOBS
#
# A build that fails, or a ctest run with a failing test, does not stop the
# others: every build still runs and the line is still printed; the exit
# status is then 1. Stand-in tests that only say a build was skipped for want
# of the kernel source or a tool (label "unavailable") are left out of the
# ctest runs: they ran no test and add nothing to the line; the skip report
# lists those builds from unavailable-builds.txt, which the configure step
# writes.
jobs=${1:-2}
status=0
results=""

step() {
  echo "$*"
  "$@" || { status=1; return 1; }
}

for preset in sim sim-asan sim-freertos; do
  dir=build/$preset
  step cmake --preset "$preset" || continue
  step cmake --build --preset "$preset" -j "$jobs" || continue
  junit=$PWD/$dir/Testing/vaivel-results.xml
  rm -f "$junit"
  step ctest --preset "$preset" -j "$jobs" --label-exclude unavailable \
       --no-tests=ignore --output-junit "$junit"
  results="$results $junit"
done

step cmake --preset lpc1769 && step cmake --build --preset lpc1769 -j "$jobs"

echo
tools/report-skips.sh build/sim build/sim-asan build/sim-freertos build/lpc1769
# shellcheck disable=SC2086 # one word per results file
tools/count-results.sh $results || status=1
exit $status
