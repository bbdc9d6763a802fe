#!/usr/bin/env bash
# Scale run of the host: 1, 100 and 1000 devices in one zne-host process, polling simulated units
# (tq8240r-sim) on loopback. For each device count it reports
#   - rounds per second per core: rounds completed per second of zne-host's CPU time,
#   - CPU per round: zne-host's user + system time per round, start-up left out,
#   - resident memory: zne-host's peak RSS, and per device the growth over the 1-device run.
# By default every round polls as soon as the previous one ended (--interval-ms 0), so the host is
# never idle and its CPU time is all polling work: the plug-in, the event loop, the socket calls,
# and the jsonl event lines (written to a file, then counted).
#
# Start-up (loading the plug-in, connecting) is left out of the CPU figures by running each device
# count twice, with 1 round and with ROUNDS rounds, and dividing the difference in CPU time by the
# difference in rounds.
#
# Usage: bench/scale.sh [BUILD_DIR] [ROUNDS_TOTAL]
#   BUILD_DIR     build with tools/zne-host, sim/tq8240r-sim and plugin/tq8240r.so
#                 (default: build/release)
#   ROUNDS_TOTAL  rounds over all devices in the measured run (default 20000): each device does
#                 ROUNDS_TOTAL / devices of them, at least 10
# Environment:
#   TQ_SCALE_COUNTS       device counts (default "1 100 1000")
#   TQ_SCALE_ROUNDS       rounds per device, in place of the share of ROUNDS_TOTAL
#   TQ_SCALE_INTERVAL_MS  --interval-ms of the host (default 0); e.g. 1000 for a real poll rate
#   TQ_SIM_CONNECTIONS    connections one simulator serves at once (its --max-connections;
#                         default 64, the simulator's default): devices are spread over as many
#                         simulators as that needs. Up to the open-file limit, one simulator can
#                         serve every device (TQ_SIM_CONNECTIONS=10000 for 10,000 devices)
# Every process it starts runs under timeout(1), so all of them end by themselves.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$src_dir/build/release}
rounds_total=${2:-20000}
counts=${TQ_SCALE_COUNTS:-1 100 1000}
per_sim=${TQ_SIM_CONNECTIONS:-64}
fixed_rounds=${TQ_SCALE_ROUNDS:-}
interval=${TQ_SCALE_INTERVAL_MS:-0}

host=$build/tools/zne-host
sim=$build/sim/tq8240r-sim
plugin=$build/plugin/tq8240r.so

fail() {
  echo "scale.sh: $*" >&2
  exit 1
}

for f in "$host" "$sim" "$plugin"; do
  [ -e "$f" ] || fail "$f not found: build zne-host, tq8240r-sim and tq8240r in $build first"
done
[ -x /usr/bin/time ] || fail "/usr/bin/time not found (apt-get install time)"
[[ $rounds_total =~ ^[1-9][0-9]*$ ]] || fail "ROUNDS_TOTAL '$rounds_total' is not a positive number"
[[ $per_sim =~ ^[1-9][0-9]*$ ]] || fail "TQ_SIM_CONNECTIONS '$per_sim' is not a positive number"
[[ -z $fixed_rounds || $fixed_rounds =~ ^([2-9]|[1-9][0-9]+)$ ]] ||
  fail "TQ_SCALE_ROUNDS '$fixed_rounds' is not a number of 2 or more"
[[ $interval =~ ^[0-9]+$ ]] || fail "TQ_SCALE_INTERVAL_MS '$interval' is not a number"

work=$(mktemp -d)
sim_pids=()
stop_sims() {
  local pid
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${sim_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  sim_pids=()
}
trap 'stop_sims; rm -rf "$work"' EXIT

# A host process needs a socket per device, a simulator a socket per connection.
max_count=0
for k in $counts; do
  [[ $k =~ ^[1-9][0-9]*$ ]] || fail "device count '$k' is not a positive number"
  if ((k > max_count)); then
    max_count=$k
  fi
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(($(ulimit -n) > max_count + 64)) || fail "open file limit $(ulimit -n) is too low for $max_count devices"

# Starts `n` simulators on free loopback ports, each bounded to an hour; their ports go to
# sim_ports.
sim_ports=()
start_sims() {
  local n=$1 i port
  sim_ports=()
  for ((i = 0; i < n; i++)); do
    timeout 3600 "$sim" --port 0 --max-connections "$per_sim" >"$work/sim.$i.log" 2>&1 &
    sim_pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    port=
    for _ in $(seq 100); do
      port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/sim.$i.log")
      [ -n "$port" ] && break
      sleep 0.05
    done
    [ -n "$port" ] || fail "simulator $i did not start listening: $(head -n 1 "$work/sim.$i.log")"
    sim_ports+=("$port")
  done
}

# Config for `k` devices, device i on simulator i / per_sim.
write_config() {
  local k=$1 file=$2 i sep=
  {
    printf '{"devices":['
    for ((i = 0; i < k; i++)); do
      printf '%s{"plugin":"%s","device":"tcp://127.0.0.1:%s","addr":1,"id":%d,"settings":{}}' \
        "$sep" "$plugin" "${sim_ports[$((i / per_sim))]}" $((i + 1))
      sep=,
    done
    printf ']}\n'
  } >"$file"
}

# One bounded zne-host run of `rounds` rounds per device; sets cpu (seconds), wall (seconds),
# rss (kB) and publishes (publish events counted in its output).
run_host() {
  local config=$1 rounds=$2 tag=$3
  if ! timeout 900 /usr/bin/time -v -o "$work/time.$tag" "$host" run --config "$config" \
    --rounds "$rounds" --no-interval-floor --interval-ms "$interval" --timeout-ms 2000 --format jsonl \
    >"$work/out.$tag" 2>"$work/err.$tag"; then
    fail "zne-host ($tag) failed or ran out of time: $(head -n 1 "$work/err.$tag")"
  fi
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.3f", s }' "$work/time.$tag")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.3f", s }' \
    "$work/time.$tag")
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.$tag")
  publishes=$(grep -c '"event":"publish"' "$work/out.$tag" || true)
  rm -f "$work/out.$tag"
}

echo "zne-host:   $host"
echo "simulator:  $sim ($per_sim connections each)"
echo "plug-in:    $plugin"
echo "interval:   $interval ms"
echo "machine:    $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p')"
echo
printf '%8s %8s %10s %10s %8s %9s %14s %12s %12s %10s\n' devices rounds "wall s" "rounds/s" \
  "CPU %" "polling %" "rounds/s/core" "CPU us/rnd" "peak RSS kB" "kB/device"

rss_one=
for k in $counts; do
  per_device=$((rounds_total / k))
  if ((per_device < 10)); then
    per_device=10
  fi
  if [ -n "$fixed_rounds" ]; then
    per_device=$fixed_rounds
  fi
  start_sims $(((k + per_sim - 1) / per_sim))
  write_config "$k" "$work/config.json"

  run_host "$work/config.json" 1 "$k.1"
  cpu1=$cpu
  wall1=$wall
  ((publishes == k)) || fail "$k devices, 1 round: $publishes records published, $k expected"
  run_host "$work/config.json" "$per_device" "$k.n"
  expected=$((k * per_device))
  ((publishes == expected)) ||
    fail "$k devices, $per_device rounds: $publishes records published, $expected expected"
  stop_sims

  if ((k == 1)); then
    rss_one=$rss
  fi
  growth=-
  if [ -n "$rss_one" ] && ((k > 1)); then
    growth=$(awk -v a="$rss_one" -v b="$rss" -v k="$k" 'BEGIN { printf "%.1f", (b - a) / (k - 1) }')
  fi
  awk -v k="$k" -v r="$per_device" -v wall="$wall" -v w1="$wall1" -v c1="$cpu1" -v cn="$cpu" \
    -v rss="$rss" -v g="$growth" 'BEGIN {
      rounds = k * r; extra = k * (r - 1); dc = cn - c1; dw = wall - w1
      us = (extra > 0 && dc > 0) ? dc / extra * 1e6 : 0
      per_core = "-"; per_round = "-"; polling = "-"
      if (us > 0) { per_core = sprintf("%.0f", 1e6 / us); per_round = sprintf("%.1f", us) }
      if (dw > 0 && dc > 0) { polling = sprintf("%.1f", 100 * dc / dw) }
      printf "%8d %8d %10.2f %10.0f %8.1f %9s %14s %12s %12d %10s\n", k, r, wall, rounds / wall,
        100 * cn / wall, polling, per_core, per_round, rss, g
    }'
done
echo
echo "rounds/s: all devices' rounds over the wall time of the measured run (start-up included)."
echo "CPU %: zne-host CPU time of the measured run over its wall time (100 = one core busy)."
echo "polling %: the same for the rounds alone: the CPU and wall time of the 1-round run (start-up,"
echo "connecting, the first round) taken off both."
echo "rounds/s/core and CPU us/rnd: zne-host CPU of the measured run minus that of the 1-round run,"
echo "over the rounds between them. kB/device: peak RSS growth over the 1-device run."
