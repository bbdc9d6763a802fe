#!/usr/bin/env bash
# What a scrape of zne-host's metrics costs, and whether scraping slows the polling. For each
# device count, one zne-host polls simulated units (tq8240r-sim) on loopback with
# --metrics 127.0.0.1:PORT, twice: once left alone, once scraped back to back for the whole
# measured window by one client on a kept-alive connection, as a plain client and as Prometheus
# asks (Accept-Encoding: gzip, which the server honours). From the kernel's per-thread CPU
# times (/proc/PID/task/TID/stat, user + system, in clock ticks) it reports
#   - loop CPU per round: the main thread's (the poll loop's) run time over the rounds it did,
#   - CPU per scrape: the run time of every other thread (the HTTP server's) over the scrapes,
#     less what those threads used in the run left alone,
#   - the size of one exposition.
# By default every round polls as soon as the previous one ended (--interval-ms 0), so the loop
# is never idle and its run time is all polling work.
#
# Usage: bench/metrics_scrape.sh [BUILD_DIR]   (default: build/release)
# Environment:
#   TQ_SCRAPE_COUNTS     device counts (default "1 100")
#   TQ_SCRAPE_WINDOW_S   length of the measured window in seconds (default 10)
#   TQ_SCALE_INTERVAL_MS --interval-ms of the host (default 0)
# Every process it starts runs under timeout(1), so all of them end by themselves.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$src_dir/build/release}
counts=${TQ_SCRAPE_COUNTS:-1 100}
window=${TQ_SCRAPE_WINDOW_S:-10}
interval=${TQ_SCALE_INTERVAL_MS:-0}
per_sim=64

host=$build/tools/zne-host
sim=$build/sim/tq8240r-sim
plugin=$build/plugin/tq8240r.so

fail() {
  echo "metrics_scrape.sh: $*" >&2
  exit 1
}

for f in "$host" "$sim" "$plugin"; do
  [ -e "$f" ] || fail "$f not found: build zne-host, tq8240r-sim and tq8240r in $build first"
done
# The config file names the plug-in: by its absolute path.
plugin=$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")
command -v curl >/dev/null || fail "curl not found"
command -v python3 >/dev/null || fail "python3 not found"
tick=$(getconf CLK_TCK)

work=$(mktemp -d)
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# CPU time in ticks of the main thread of `pid`, and of the whole process. The fields after the
# command's name, which is in parentheses: utime and stime are the 12th and 13th of them.
ticks() { sed 's/^.*) //' "$1" | awk '{ print $12 + $13 }'; }
main_ticks() { ticks "/proc/$1/task/$1/stat"; }
all_ticks() { ticks "/proc/$1/stat"; }
# Scrapes back to back on one connection for `seconds`; prints how many.
scrape_for() {
  python3 - "$1" "$2" "$3" <<'PY'
import http.client, sys, time
port, seconds, gzip = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "gzip"
headers = {"Accept-Encoding": "gzip"} if gzip else {}
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
n, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    c.request("GET", "/metrics", headers=headers)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("status %d" % r.status)
    n += 1
print(n)
PY
}
rounds_now() {
  curl -s "http://127.0.0.1:$1/metrics" |
    awk '/^zne_host_device_rounds_total/ { s += $2 } END { printf "%d", s }'
}

echo "zne-host:  $host"
echo "interval:  $interval ms; window ${window} s"
echo "machine:   $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p')"
echo
printf '%8s %9s %10s %8s %15s %15s %13s %12s\n' devices mode rounds scrapes "loop CPU/round" \
  "other CPU (ms)" "CPU/scrape" "exposition"

for n in $counts; do
  sim_ports=()
  for ((i = 0; i < (n + per_sim - 1) / per_sim; i++)); do
    timeout 600 "$sim" --port 0 >"$work/sim.$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < (n + per_sim - 1) / per_sim; i++)); do
    port=
    for _ in $(seq 100); do
      port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/sim.$i.log")
      [ -n "$port" ] && break
      sleep 0.05
    done
    [ -n "$port" ] || fail "simulator $i did not start"
    sim_ports+=("$port")
  done
  idle_other=0
  for mode in alone scraped gzip; do
    mport=$(free_port)
    {
      printf '{"metrics":"127.0.0.1:%s","devices":[' "$mport"
      sep=
      for ((i = 0; i < n; i++)); do
        printf '%s{"plugin":"%s","device":"tcp://127.0.0.1:%s","id":%d}' "$sep" "$plugin" \
          "${sim_ports[$((i / per_sim))]}" $((i + 1))
        sep=,
      done
      printf ']}\n'
    } >"$work/config.json"
    timeout 300 "$host" run --config "$work/config.json" --rounds 0 --no-interval-floor --interval-ms "$interval" \
      --format jsonl >/dev/null 2>"$work/err" &
    hpid=$!
    pids+=($hpid)
    for _ in $(seq 100); do
      curl -s -o /dev/null "http://127.0.0.1:$mport/metrics" && break
      kill -0 "$hpid" 2>/dev/null || fail "zne-host ended: $(head -n 1 "$work/err")"
      sleep 0.05
    done
    sleep 1 # connected and polling
    # $hpid is timeout(1); zne-host is its child.
    zpid=$(awk '{ print $1 }' "/proc/$hpid/task/$hpid/children")
    [ -n "$zpid" ] || fail "zne-host's process not found"
    size=$(curl -s "http://127.0.0.1:$mport/metrics" | wc -c)
    r0=$(rounds_now "$mport")
    m0=$(main_ticks "$zpid")
    a0=$(all_ticks "$zpid")
    scrapes=0
    if [ "$mode" != alone ]; then
      scrapes=$(timeout $((window + 30)) bash -c \
        "$(declare -f scrape_for); scrape_for $mport $window $mode")
    else
      sleep "$window"
    fi
    m1=$(main_ticks "$zpid")
    a1=$(all_ticks "$zpid")
    r1=$(rounds_now "$mport")
    kill -TERM "$hpid"
    wait "$hpid" || true
    pids=("${pids[@]/$hpid/}")
    rounds=$((r1 - r0))
    other=$(((a1 - m1) - (a0 - m0)))
    per_round=$(awk -v c=$((m1 - m0)) -v r="$rounds" -v t="$tick" \
      'BEGIN { printf "%.2f us", c / t / r * 1e6 }')
    if [ "$mode" = alone ]; then
      idle_other=$other
      per_scrape=-
    else
      per_scrape=$(awk -v c=$((other - idle_other)) -v s="$scrapes" -v t="$tick" \
        'BEGIN { printf "%.1f us", c / t / s * 1e6 }')
    fi
    printf '%8d %9s %10d %8d %15s %15d %13s %10d B\n' "$n" "$mode" "$rounds" "$scrapes" \
      "$per_round" "$(awk -v o="$other" -v t="$tick" 'BEGIN { printf "%d", o / t * 1000 }')" \
      "$per_scrape" "$size"
  done
  stop_all
done
