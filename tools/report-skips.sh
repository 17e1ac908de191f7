#!/bin/sh
# Says, at the end of `make test`, which builds and tests were skipped and
# why (the kernel source or a tool was missing), so a skip is never taken
# for a pass. Arguments: the build folders to look at.
for dir in "$@"; do
  # Whole builds skipped: the configure step wrote why.
  if [ -f "$dir/unavailable-builds.txt" ]; then
    sed "s|^|$dir: |" "$dir/unavailable-builds.txt"
  fi
  log="$dir/Testing/Temporary/LastTest.log"
  if [ -f "$log" ]; then
    # Test cases that skipped themselves (GoogleTest's "file:line: Skipped"
    # and the reason on the next line).
    awk -v dir="$dir" '
      /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
      reason { print dir ": " name " skipped: " $0; reason = 0; next }
      /:[0-9]+: Skipped$/ { reason = 1 }
    ' "$log"
  fi
  if [ -f "$dir/CMakeCache.txt" ] && grep -q '^VAIVEL_TARGET:STRING=lpc1769' "$dir/CMakeCache.txt"; then
    if [ -f "$dir/vaivel.elf" ]; then
      echo "$dir: image $dir/vaivel.bin built"
    else
      echo "$dir: image skipped (the configure step above says what is missing); Cortex-M3 compile check done"
    fi
  fi
done
exit 0
