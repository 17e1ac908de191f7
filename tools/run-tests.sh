#!/bin/sh
# SPDX-License-Identifier: MIT
# The body of `make test`: every build and every ctest run (sim, sim-asan,
# sim-freertos, fuzz; lpc1769 is built), then the skip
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

# The fuzz targets (clang's libFuzzer, the fuzz preset): each replays the
# committed corpus and fuzzes briefly from it. Without clang the build is
# reported skipped, with the reason, like the others.
if command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
  junit=$PWD/build/fuzz/Testing/vaivel-results.xml
  rm -f "$junit"
  if step cmake --preset fuzz && step cmake --build --preset fuzz -j "$jobs"; then
    step ctest --preset fuzz -j "$jobs" --label-exclude unavailable --no-tests=ignore --output-junit "$junit"
    results="$results $junit"
  fi
else
  mkdir -p build/fuzz
  echo "skipped: the fuzz targets, clang is not installed (Debian clang and libclang-rt-dev, make prerequisites-fuzz)" \
    >build/fuzz/unavailable-builds.txt
fi

step cmake --preset lpc1769 && step cmake --build --preset lpc1769 -j "$jobs"

echo
tools/report-skips.sh build/sim build/sim-asan build/sim-freertos build/fuzz build/lpc1769
# shellcheck disable=SC2086 # one word per results file
tools/count-results.sh $results || status=1
exit $status
