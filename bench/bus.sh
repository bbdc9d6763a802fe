#!/usr/bin/env bash
# Units on one serial line near the wire's limit: UNITS units on one simulated RS-485 line whose
# far end (tq8240r-sim --pty --baud) sends at the line's speed, one byte every 10 bit times, after
# each request's own time on the line. One zne-host polls them all through the one line, at an
# interval that asks RATE rounds a second of the line in all. At 9600 bit/s one exchange (a
# 12-byte request, the 331-byte reply) takes 357 ms and the 3.5-character pause after it 4 ms, so
# the line carries about 2.77 rounds a second; the default 8 units at 2.5 rounds a second ask 90 %
# of that.
#
# It prints the share of the asked rounds that were done (a record each): the records over the
# rounds the devices' grids asked for while the run lasted (rounds done or failed, and slots
# skipped because the line was taken), and the exchanges a second the line carried.
#
# Usage: bench/bus.sh [BUILD_DIR]
#   BUILD_DIR  build with tools/zne-host, sim/tq8240r-sim and plugin/tq8240r.so
#              (default: build/release)
# Environment:
#   TQ_BUS_UNITS    units on the line (default 8)
#   TQ_BUS_RATE     rounds a second asked of the line in all (default 2.5)
#   TQ_BUS_BAUD     the line's speed (default 9600)
#   TQ_BUS_SECONDS  how long the host polls (default 120)
#   TQ_BUS_KEEP     set: the temporary directory (config, output, summary) is kept
# Every process it starts runs under timeout(1), so all of them end by themselves.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$src_dir/build/release}")
units=${TQ_BUS_UNITS:-8}
rate=${TQ_BUS_RATE:-2.5}
baud=${TQ_BUS_BAUD:-9600}
seconds=${TQ_BUS_SECONDS:-120}

host="$build/tools/zne-host"
sim="$build/sim/tq8240r-sim"
plugin="$build/plugin/tq8240r.so"
for f in "$host" "$sim" "$plugin"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "bus.sh: $f is missing (build first)" >&2; exit 2; }
done

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "${TQ_BUS_KEEP:-}" ]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

ids=$(seq -s, 1 "$units")
timeout $((seconds + 60)) "$sim" --pty --baud "$baud" --units "$ids" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^pty ' "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
pty=$(sed -n 's/^pty //p' "$work/sim.out")
[ -n "$pty" ] || { echo "bus.sh: the simulator gave no pty" >&2; cat "$work/sim.out" >&2; exit 1; }

interval=$(awk -v u="$units" -v r="$rate" 'BEGIN { printf "%d", u / r * 1000 }')
{
  printf '{"interval_ms": %s, "timeout_ms": 1000, "rounds": 0, "format": "jsonl",\n' "$interval"
  printf ' "plugin": "%s",\n' "$plugin"
  printf ' "ports": {"serial:%s": {"line": "baud=%s"}},\n "devices": [' "$pty" "$baud"
  for i in $(seq 1 "$units"); do
    [ "$i" -gt 1 ] && printf ','
    printf '\n  {"id": %s, "addr": %s, "device": "serial:%s"}' "$i" "$i" "$pty"
  done
  printf ']}\n'
} >"$work/site.json"

status=0
timeout -s TERM "$seconds" "$host" run --config "$work/site.json" >"$work/out.jsonl" \
  2>"$work/err.txt" || status=$?
# SIGTERM at the end is the run's own end: status 0, or 124 from timeout when it sent it.
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ]; then
  echo "bus.sh: zne-host ended with status $status" >&2
  cat "$work/err.txt" >&2
  exit 1
fi

awk -v units="$units" -v rate="$rate" -v baud="$baud" -v seconds="$seconds" \
  -v interval="$interval" '
  /^zne-host: device [0-9]+ \(/ {
    r = 0; k = 0; s = 0
    if (match($0, /rounds [0-9]+,/)) r = substr($0, RSTART + 7, RLENGTH - 8)
    if (match($0, /records [0-9]+/)) k = substr($0, RSTART + 8, RLENGTH - 8)
    if (match($0, /rounds skipped [0-9]+/)) s = substr($0, RSTART + 15, RLENGTH - 15)
    rounds += r; records += k; skipped += s; devices++
  }
  /over-subscribed/ { print }
  END {
    asked = rounds + skipped
    printf "%d units on one %d bit/s line, %.2f rounds a second asked (interval %d ms), %d s\n",
           units, baud, rate, interval, seconds
    printf "devices %d, asked rounds %d, done (records) %d, failed %d, skipped %d\n",
           devices, asked, records, rounds - records, skipped
    printf "share of asked rounds done: %.1f %%\n", (asked > 0 ? 100 * records / asked : 0)
    printf "exchanges a second carried: %.2f\n", records / seconds
  }' "$work/err.txt"
