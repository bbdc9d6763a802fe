#!/bin/sh
# Checks the shipped alert rules with promtool: that Prometheus takes them, and that the series of
# zne-host-rules.test.yml drive every alert through firing and resolving.
# Usage: promtool_rules.sh DIR (the directory of zne-host-rules.yml). Exit status 77: no promtool.
set -eu
if ! command -v promtool > /dev/null 2>&1; then
  echo "promtool is not installed (Debian's prometheus package, scripts/deps.sh)"
  exit 77
fi
cd "$1"
timeout 30 promtool check rules zne-host-rules.yml
timeout 30 promtool test rules zne-host-rules.test.yml
