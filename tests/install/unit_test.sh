#!/usr/bin/env bash
# The service unit UNIT is hardened: `systemd-analyze security` rates its exposure at most 2.0.
# Usage: unit_test.sh UNIT
set -euo pipefail
unit=$1
report=$(systemd-analyze security --offline=true "$unit" 2>&1) || {
  echo "FAIL: systemd-analyze security: $report" >&2
  exit 1
}
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")
echo "exposure: ${level:-none}"
if [ -z "$level" ] || ! awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
  grep '✗' <<<"$report" >&2 || true
  echo "FAIL: exposure ${level:-unknown} is above 2.0" >&2
  exit 1
fi
