#!/bin/sh
# Sums the JUnit files that `ctest --output-junit` wrote and prints one line,
# "N passed, N failed, N skipped". Each <testcase> is classified by itself
# rather than from the <testsuite> totals, because ctest files a test it could
# not start (its executable missing, a required file absent) as "skipped" in
# those totals while it counts the test as failed itself:
#   status="run"                                   passed
#   status="fail"                                  failed
#   status="notrun" with the skip marker that a
#     SKIP_RETURN_CODE or SKIP_REGULAR_EXPRESSION
#     (GoogleTest's GTEST_SKIP) leaves              skipped
#   status="disabled"                              skipped
#   anything else ("notrun" for any other reason)  failed
# A file named on the command line that does not exist counts one failure (a
# ctest run that left no results did not pass). Exit status: 0 when nothing
# failed, 1 otherwise.
passed=0 failed=0 skipped=0
for file in "$@"; do
  if [ ! -f "$file" ]; then
    echo "vaivel: no test results in $file" >&2
    failed=$((failed + 1))
    continue
  fi
  counts=$(awk '
    function settle() {
      if (open == "") return
      if (open == "run") p++
      else if (open == "fail") f++
      else if (open == "disabled") s++
      else if (open == "notrun" && skipmark) s++
      else f++
      open = ""
    }
    /^[ \t]*<testcase / {
      settle()
      skipmark = 0
      open = "?"
      if (match($0, /status="[a-z]*"/)) open = substr($0, RSTART + 8, RLENGTH - 9)
    }
    /^[ \t]*<skipped message="(SKIP_RETURN_CODE=[0-9]+|SKIP_REGULAR_EXPRESSION_MATCHED)"/ { skipmark = 1 }
    /^[ \t]*<\/testcase>/ { settle() }
    END { settle(); print p + 0, f + 0, s + 0 }
  ' "$file")
  read -r p f s <<EOF
$counts
EOF
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s))
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
