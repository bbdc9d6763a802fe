#!/usr/bin/env bash
# Every page in DIR renders with `man --warnings` (groff's warnings on) without a word on
# standard error, and says what it is in its NAME line.
# Usage: man_test.sh DIR
set -euo pipefail
dir=$1
command -v groff >/dev/null || { echo "groff is missing (groff-base)" >&2; exit 77; }
status=0
for page in "$dir"/*.[1-8]; do
  name=$(basename "$page")
  err=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null) || true
  if [ -n "$err" ]; then
    echo "FAIL: $name: $err" >&2
    status=1
  fi
  grep -q "^${name%.*} \\\\- " "$page" || { echo "FAIL: $name has no NAME line" >&2; status=1; }
done
exit "$status"
