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
# In service mode (TQ_SCALE_MODE=service) the host runs as a site's service does: --quiet with
# standard output to /dev/null (a host whose --quiet still prints formats every line into
# /dev/null), history in a NORMAL-sync database of the run's own. Every device's records are
# then counted from the summary lines, the poll loop's own CPU (its thread, without the history
# writer's) is given beside the process's, and the stored rows' times (milliseconds) tell how
# regularly each device was polled: the gaps between a device's records, and how late each came
# against the device's grid (its slots at whole intervals, at the phase of the record that leaves
# its records least late in all, since none comes before its slot). A device's first two records
# are given apart: the first round connects, and the second falls in the start-up's second
# interval, while later devices still connect.
#
# In quiet mode (TQ_SCALE_MODE=quiet) the host runs as in service mode but without history: the
# poll loop alone, on one thread, so that its CPU per round is the loop's own.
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
#   TQ_SCALE_MODE         jsonl (default), service or quiet (above)
#   TQ_SCALE_CPUS         "HOST SIMS": the CPU zne-host is pinned to and the CPU list the
#                         simulators share (taskset -c), e.g. "15 11-14"; unset: not pinned
#   TQ_SIM_CONNECTIONS    connections one simulator serves at once (its --max-connections;
#                         default 64, the simulator's default): devices are spread over as many
#                         simulators as that needs. Up to the hard open-file limit, one simulator
#                         can serve every device (TQ_SIM_CONNECTIONS=10000 for 10,000 devices)
#   TQ_SCALE_KEEP         set: the temporary directory (configs, logs, summaries) is kept
# The open-file limit is raised to the hard one; a device count that needs more is refused.
# Every process it starts runs under timeout(1), so all of them end by themselves.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$src_dir/build/release}")
rounds_total=${2:-20000}
counts=${TQ_SCALE_COUNTS:-1 100 1000}
per_sim=${TQ_SIM_CONNECTIONS:-64}
fixed_rounds=${TQ_SCALE_ROUNDS:-}
interval=${TQ_SCALE_INTERVAL_MS:-0}
mode=${TQ_SCALE_MODE:-jsonl}
pin_host=()
pin_sims=()
if [ -n "${TQ_SCALE_CPUS:-}" ]; then
  read -r host_cpu sim_cpus <<<"$TQ_SCALE_CPUS"
  pin_host=(taskset -c "$host_cpu")
  pin_sims=(taskset -c "${sim_cpus:-$host_cpu}")
fi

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
[[ $mode == jsonl || $mode == service || $mode == quiet ]] ||
  fail "TQ_SCALE_MODE '$mode' is not jsonl, service or quiet"
if [ "$mode" = service ]; then
  command -v python3 >/dev/null || fail "python3 not found (the service mode reads the history with it)"
fi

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
trap 'stop_sims; [ -n "${TQ_SCALE_KEEP:-}" ] || rm -rf "$work"' EXIT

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
    timeout 3600 "${pin_sims[@]}" "$sim" --port 0 --max-connections "$per_sim" >"$work/sim.$i.log" 2>&1 &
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

# One bounded zne-host run of `rounds` rounds per device; sets cpu, user and sys (seconds), wall
# (seconds), rss (kB), publishes (records published: publish events counted in the jsonl output,
# or the summary lines' records in service and quiet mode) and, in service and quiet mode,
# loop_cpu (seconds of the poll loop's thread, sampled until the process ends).
run_host() {
  local config=$1 rounds=$2 tag=$3 pid ticks
  local args=(run --config "$config" --rounds "$rounds" --no-interval-floor --interval-ms "$interval"
    --timeout-ms 2000)
  local out=$work/out.$tag
  if [ "$mode" = service ]; then
    rm -f "$work"/history.db*
    args+=(--quiet --format jsonl --history "$work/history.db" --history-sync normal)
    out=/dev/null
  elif [ "$mode" = quiet ]; then
    args+=(--quiet --format jsonl)
    out=/dev/null
  else
    args+=(--format jsonl)
  fi
  timeout 900 "${pin_host[@]}" /usr/bin/time -v -o "$work/time.$tag" "$host" "${args[@]}" \
    >"$out" 2>"$work/err.$tag" &
  pid=$!
  loop_ticks=0
  if [ "$mode" != jsonl ]; then
    # The host is the child of time(1), itself a child of timeout(1) (and taskset execs).
    local host_pid=
    for _ in $(seq 200); do
      host_pid=$(pgrep -P "$(pgrep -P "$pid" | head -n 1)" 2>/dev/null | head -n 1 || true)
      [ -n "$host_pid" ] && break
      sleep 0.01
    done
    while [ -n "$host_pid" ] && ticks=$(awk '{ print $14 + $15 }' "/proc/$host_pid/task/$host_pid/stat" 2>/dev/null); do
      loop_ticks=$ticks
      sleep 0.1
    done
  fi
  if ! wait "$pid"; then
    fail "zne-host ($tag) failed or ran out of time: $(head -n 1 "$work/err.$tag")"
  fi
  loop_cpu=$(awk -v t="$loop_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }')
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.3f", s }' "$work/time.$tag")
  user=$(awk -F': ' '/User time/ { printf "%.3f", $2 }' "$work/time.$tag")
  sys=$(awk -F': ' '/System time/ { printf "%.3f", $2 }' "$work/time.$tag")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.3f", s }' \
    "$work/time.$tag")
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.$tag")
  if [ "$mode" != jsonl ]; then
    publishes=$(sed -n 's/.*, records \([0-9]*\),.*/\1/p' "$work/err.$tag" | awk '{ s += $1 } END { print s + 0 }')
  else
    publishes=$(grep -c '"event":"publish"' "$out" || true)
    rm -f "$out"
  fi
}

# Service mode: from the stored rows' times, per device, the gaps between records and how late
# each came against the device's grid; one line.
grid_report() {
  python3 - "$work/history.db" "$interval" <<'PY'
import sqlite3, sys
db, interval = sys.argv[1], int(sys.argv[2])
rows = sqlite3.connect(db).execute("SELECT device, time_ms FROM records ORDER BY device, id")
times = {}
for device, t in rows:
    times.setdefault(device, []).append(t)
gaps, late, first_late, second_late, skipped, doubled = [], [], [], [], 0, 0
for ts in times.values():
    gaps += [b - a for a, b in zip(ts, ts[1:])]
    if interval <= 0 or len(ts) < 2:
        continue
    # The device's grid, from its records' phases within the interval: a record comes at its
    # slot or after it, never before, so the slots are at the phase of one of its records, the
    # one that leaves the records least late in all. The first record's time is no origin: the
    # first round connects, and a late one would shift the whole grid.
    phases = [t % interval for t in ts]
    phase = min(set(phases), key=lambda c: sum((p - c) % interval for p in phases))
    lates = [(t - phase) % interval for t in ts]
    slots = [(t - l - phase) // interval for t, l in zip(ts, lates)]
    first_late.append(lates[0])
    second_late.append(lates[1])
    late += lates[2:]
    skipped += slots[-1] - slots[0] + 1 - len(set(slots))
    doubled += len(slots) - len(set(slots))
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100 * len(v)))] if v else 0
mean = sum(gaps) / len(gaps) if gaps else 0
print("grid: %d devices, gaps mean %.1f ms, p99 %d ms, max %d ms; late against the grid from "
      "the third record on: p50 %d ms, p99 %d ms, max %d ms (the first record, whose round "
      "connects: p99 %d ms, max %d ms; the second, in the start-up's second interval: p99 %d ms, "
      "max %d ms); slots without a record %d, with two %d"
      % (len(times), mean, pct(gaps, 99), max(gaps or [0]), pct(late, 50), pct(late, 99),
         max(late or [0]), pct(first_late, 99), max(first_late or [0]), pct(second_late, 99),
         max(second_late or [0]), skipped, doubled))
PY
}

echo "zne-host:   $host"
echo "simulator:  $sim ($per_sim connections each)"
echo "plug-in:    $plugin"
echo "interval:   $interval ms"
echo "mode:       $mode"
echo "pinned:     ${TQ_SCALE_CPUS:-no}"
echo "load:       $(cut -d ' ' -f 1-3 /proc/loadavg) at the start"
echo "machine:    $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p')"
echo
printf '%8s %8s %10s %10s %8s %9s %14s %12s %9s %9s %12s %10s %7s\n' devices rounds "wall s" \
  "rounds/s" "CPU %" "polling %" "rounds/s/core" "CPU us/rnd" "user us" "sys us" "peak RSS kB" \
  "kB/device" "loop %"
grid_lines=()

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
  user1=$user
  sys1=$sys
  wall1=$wall
  loop1=$loop_cpu
  ((publishes == k)) || fail "$k devices, 1 round: $publishes records published, $k expected"
  run_host "$work/config.json" "$per_device" "$k.n"
  expected=$((k * per_device))
  ((publishes == expected)) ||
    fail "$k devices, $per_device rounds: $publishes records published, $expected expected"
  stop_sims
  if [ "$mode" = service ]; then
    grid_lines+=("$k devices, $(grid_report)")
  fi

  if ((k == 1)); then
    rss_one=$rss
  fi
  growth=-
  if [ -n "$rss_one" ] && ((k > 1)); then
    growth=$(awk -v a="$rss_one" -v b="$rss" -v k="$k" 'BEGIN { printf "%.1f", (b - a) / (k - 1) }')
  fi
  awk -v k="$k" -v r="$per_device" -v wall="$wall" -v w1="$wall1" -v c1="$cpu1" -v cn="$cpu" \
    -v rss="$rss" -v g="$growth" -v l1="$loop1" -v ln="$loop_cpu" -v mode="$mode" \
    -v u1="$user1" -v un="$user" -v s1="$sys1" -v sn="$sys" 'BEGIN {
      rounds = k * r; extra = k * (r - 1); dc = cn - c1; dw = wall - w1
      us = (extra > 0 && dc > 0) ? dc / extra * 1e6 : 0
      per_core = "-"; per_round = "-"; polling = "-"; user_us = "-"; sys_us = "-"
      if (us > 0) { per_core = sprintf("%.0f", 1e6 / us); per_round = sprintf("%.1f", us) }
      if (extra > 0) {
        user_us = sprintf("%.1f", (un - u1) / extra * 1e6); sys_us = sprintf("%.1f", (sn - s1) / extra * 1e6)
      }
      if (dw > 0 && dc > 0) { polling = sprintf("%.1f", 100 * dc / dw) }
      loop = "-"
      if (mode != "jsonl" && dw > 0) { loop = sprintf("%.1f", 100 * (ln - l1) / dw) }
      printf "%8d %8d %10.2f %10.0f %8.1f %9s %14s %12s %9s %9s %12d %10s %7s\n", k, r, wall,
        rounds / wall, 100 * cn / wall, polling, per_core, per_round, user_us, sys_us, rss, g, loop
    }'
done
echo
echo "rounds/s: all devices' rounds over the wall time of the measured run (start-up included)."
echo "CPU %: zne-host CPU time of the measured run over its wall time (100 = one core busy)."
echo "polling %: the same for the rounds alone: the CPU and wall time of the 1-round run (start-up,"
echo "connecting, the first round) taken off both."
echo "rounds/s/core and CPU us/rnd: zne-host CPU of the measured run minus that of the 1-round run,"
echo "over the rounds between them; user us and sys us: its user and system parts."
echo "kB/device: peak RSS growth over the 1-device run."
echo "loop %: in service and quiet mode, the poll loop's thread alone, as polling % (sampled every"
echo "0.1 s)."
for line in "${grid_lines[@]}"; do
  echo "$line"
done
echo "load:       $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
