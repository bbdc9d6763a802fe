#!/usr/bin/env bash
# One long libFuzzer run of one target of the fuzz preset, several workers on one shared scratch
# corpus, then the executions of all workers added up. The seed corpus is only read. TARGET `all`
# runs every target the fuzz preset built, one after the other (an hour each on 8 workers:
# `fuzz/long_run.sh all 3600 8`), and ends non-zero when any of them found a failure.
#
#   fuzz/long_run.sh TARGET [SECONDS [WORKERS [MAX_LEN]]]     (defaults: 600 s, 8 workers, 8192)
#
# Needs the fuzz preset built (cmake --preset fuzz && cmake --build --preset fuzz). Works in
# build/fuzz/long/TARGET/: the scratch corpus in corpus/, each worker's log in fuzz-N.log, a
# failing input as crash-* (or leak-*, timeout-*). Runs under nice, and timeout(1) stops it when
# libFuzzer does not stop by itself. Exits non-zero when a worker found a failure.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=${1:?usage: fuzz/long_run.sh TARGET [SECONDS [WORKERS [MAX_LEN]]]}
seconds=${2:-600}
workers=${3:-8}
max_len=${4:-8192}
if [ "$target" = all ]; then
  rc=0
  for binary in "$src_dir"/build/fuzz/fuzz/fuzz_*; do
    if [ -f "$binary" ] && [ -x "$binary" ]; then
      "${BASH_SOURCE[0]}" "$(basename "$binary")" "$seconds" "$workers" "$max_len" || rc=1
    fi
  done
  exit "$rc"
fi
binary=$src_dir/build/fuzz/fuzz/$target
work=$src_dir/build/fuzz/long/$target

[ -x "$binary" ] || {
  echo "long_run.sh: $binary not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 2
}
[ -d "$src_dir/fuzz/corpus/$target" ] || {
  echo "long_run.sh: no seed corpus fuzz/corpus/$target" >&2
  exit 2
}

# Allocation and free stacks are recorded for reports only; unwinding them at every allocation
# costs the device's rounds a few per cent and finds nothing. Replay a failing input without
# this (or with ASAN_OPTIONS=malloc_context_size=30) to see them. Options given are kept.
export ASAN_OPTIONS=malloc_context_size=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}

rm -rf "$work"
mkdir -p "$work/corpus"
cd "$work"
rc=0
timeout --kill-after=30 $((seconds + 120)) nice -n 10 "$binary" -max_total_time="$seconds" \
  -max_len="$max_len" -jobs="$workers" -workers="$workers" -print_final_stats=1 \
  -artifact_prefix="$work/" corpus "$src_dir/fuzz/corpus/$target" >run.log 2>&1 || rc=$?

total=0
for log in fuzz-*.log; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  total=$((total + ${n:-0}))
done
found=$(find . -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
  -o -name 'oom-*' \) | wc -l)
echo "$target: $workers workers, $seconds s, max_len $max_len: $total executions" \
  "($((total / seconds)) a second), $(find corpus -type f | wc -l) inputs in the scratch corpus," \
  "$found failing inputs, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$found" -ne 0 ] || [ "$rc" -ne 0 ]; then
  grep -h -m1 -E 'ERROR|invariant broken' fuzz-*.log >&2 || true
  exit 1
fi
