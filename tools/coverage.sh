#!/bin/sh
# make coverage, after the coverage preset is built: runs the unit and
# scenario tests with fresh counters, then reports the line and branch
# coverage of the firmware (main.cpp, startup.cpp, drivers/, platform/) and
# of the simulator and tools (sim/, tools/) with gcovr: an HTML report with
# every file's lines, and one summary line. Tests, benchmarks and the kernel
# source are not measured.
#
#   tools/coverage.sh [BUILD_DIR] [JOBS]      (default build/coverage, 8)
#
# Exit status: that of the tests (the report is written either way), or 2
# when the build folder is not a coverage build.
set -u
build=${1:-build/coverage}
jobs=${2:-8}
root=$(cd "$(dirname "$0")/.." && pwd)
if ! grep -q '^VAIVEL_COVERAGE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "coverage: $build is not a coverage build (cmake --preset coverage)" >&2
  exit 2
fi
report=$build/coverage-report
find "$build" -name '*.gcda' -delete
rm -rf "$report"
mkdir -p "$report"

ctest --test-dir "$build" -L '^(unit|scenario)$' -j "$jobs" --output-on-failure >"$report/ctest.log" 2>&1
tests=$?
tail -n 3 "$report/ctest.log"

# Branches the compiler adds for exceptions, and those it proves never
# taken, are left out: they are not choices of the code.
gcovr --root "$root" --object-directory "$build" \
  --filter "$root/main\.cpp" --filter "$root/startup\.cpp" --filter "$root/drivers/" \
  --filter "$root/platform/" --filter "$root/sim/" --filter "$root/tools/" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --html-details "$report/index.html" --html-title "vaivel coverage" \
  --json-summary "$report/summary.json" --print-summary >"$report/summary.txt" 2>"$report/gcovr.log"
status=$?
if [ $status -ne 0 ]; then
  cat "$report/gcovr.log" >&2
  echo "coverage: gcovr failed (status $status)" >&2
  exit $status
fi
lines=$(sed -n 's/^lines: *//p' "$report/summary.txt")
branches=$(sed -n 's/^branches: *//p' "$report/summary.txt")
echo "coverage: lines $lines, branches $branches; report $report/index.html"
exit $tests
