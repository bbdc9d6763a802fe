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
# Then, with TQ_SCRAPE_ATTACKS=1 (or with TQ_SCRAPE_COUNTS empty), for each count of
# TQ_SCRAPE_ATTACK_COUNTS: the wall time of a scrape on a new connection, plain and gzip (median of
# 30, a scrape every 0.2 s) with the server's CPU per scrape, the same scrape's times while the
# endpoint is attacked (2 idle connections, 120 slowloris clients, 2 clients pipelining gzip
# scrapes and reading slowly), what a Range of 2000 parts and Accept-Encoding: br get, the host's
# peak memory (VmHWM) through all of it, and how long SIGTERM takes to end the run in the middle
# of a slowly read scrape.
#
# Usage: bench/metrics_scrape.sh [BUILD_DIR]   (default: build/release)
# Environment:
#   TQ_SCRAPE_COUNTS     device counts (default "1 100")
#   TQ_SCRAPE_ATTACKS    1: run the attacks too
#   TQ_SCRAPE_ATTACK_COUNTS  device counts of the attacks (default "200 1000")
#   TQ_SCRAPE_WINDOW_S   length of the measured window in seconds (default 10)
#   TQ_SCALE_INTERVAL_MS --interval-ms of the host (default 0)
#   TQ_SCRAPE_HOST_CPUS  CPUs to pin zne-host to (taskset -c LIST; default: not pinned); the
#                        simulators and the clients are never pinned
# Every process it starts runs under timeout(1), so all of them end by themselves.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$src_dir/build/release}
counts=${TQ_SCRAPE_COUNTS-1 100}
attacks=${TQ_SCRAPE_ATTACKS:-0}
attack_counts=${TQ_SCRAPE_ATTACK_COUNTS:-200 1000}
window=${TQ_SCRAPE_WINDOW_S:-10}
interval=${TQ_SCALE_INTERVAL_MS:-0}
pin=()
if [ -n "${TQ_SCRAPE_HOST_CPUS:-}" ]; then
  pin=(taskset -c "$TQ_SCRAPE_HOST_CPUS")
fi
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

# Starts the simulators for `n` devices (64 to each): their ports in sim_ports.
start_sims() {
  local n=$1 i port
  sim_ports=()
  for ((i = 0; i < (n + per_sim - 1) / per_sim; i++)); do
    timeout 900 "$sim" --port 0 >"$work/sim.$i.log" 2>&1 &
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
}

# Starts zne-host on `n` devices of the simulators with the metrics on a free port (mport):
# timeout(1)'s pid in hpid, zne-host's in zpid, once it answers and has polled for a second.
start_host() {
  local n=$1 i sep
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
  # taskset execs zne-host: it keeps the pid, timeout(1)'s child.
  timeout 300 "${pin[@]}" "$host" run --config "$work/config.json" --rounds 0 --no-interval-floor \
    --interval-ms "$interval" \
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
}

stop_host() {
  kill -TERM "$hpid"
  wait "$hpid" || true
  pids=("${pids[@]/$hpid/}")
}

echo "zne-host:  $host"
echo "interval:  $interval ms; window ${window} s"
echo "zne-host pinned to CPUs: ${TQ_SCRAPE_HOST_CPUS:-none}"
echo "machine:   $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p')"
echo
if [ -n "$counts" ]; then
  printf '%8s %9s %10s %8s %15s %15s %13s %12s\n' devices mode rounds scrapes "loop CPU/round" \
    "other CPU (ms)" "CPU/scrape" "exposition"
fi

for n in $counts; do
  start_sims "$n"
  idle_other=0
  for mode in alone scraped gzip; do
    start_host "$n"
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
    stop_host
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

if [ "$attacks" != 1 ] && [ -n "$counts" ]; then
  exit 0
fi
for n in $attack_counts; do
  echo
  echo "$n devices, --interval-ms $interval:"
  start_sims "$n"
  start_host "$n"
  # A round's polling CPU (the main thread's), for comparison with a scrape's.
  r0=$(rounds_now "$mport")
  m0=$(main_ticks "$zpid")
  sleep 3
  m1=$(main_ticks "$zpid")
  r1=$(rounds_now "$mport")
  awk -v c=$((m1 - m0)) -v r=$((r1 - r0)) -v t="$tick" -v n="$n" \
    'BEGIN { printf "%-34s %.1f ms of CPU (%d rounds of every device in 3 s)\n", "one round of polling:", c / t / (r / n) * 1e3, r / n }'
  timeout 600 python3 - "$mport" "$zpid" "$tick" <<'PY'
# The endpoint under attack, and a scrape's time on a new connection: run by
# bench/metrics_scrape.sh against a zne-host it started (port, pid, devices).
import gzip, socket, statistics, sys, threading, time

port, pid = int(sys.argv[1]), int(sys.argv[2])
ADDR = ("127.0.0.1", port)
TICK = float(sys.argv[3])


def rss_kb(key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_s():
    """CPU seconds of every thread but the main one (the poll loop's)."""
    return (ticks("/proc/%d/stat" % pid) - ticks("/proc/%d/task/%d/stat" % (pid, pid))) / TICK


def exchange(request, limit=10.0):
    """One request on a new connection: (status, headers, body, seconds)."""
    start = time.monotonic()
    s = socket.create_connection(ADDR, timeout=limit)
    s.sendall(request)
    data = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    return status, headers, body, time.monotonic() - start


def scrape(gz=False):
    extra = b"Accept-Encoding: gzip\r\n" if gz else b""
    return exchange(b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + extra + b"Connection: close\r\n\r\n")


def timed_scrapes(n, gz=False, pause=0.05):
    times, failed = [], 0
    for _ in range(n):
        try:
            status, headers, body, t = scrape(gz)
            if status != 200:
                failed += 1
            else:
                times.append(t * 1000)
        except OSError:
            failed += 1
        time.sleep(pause)
    return times, failed


def report(name, times, failed, extra=""):
    if times:
        times.sort()
        print("%-34s median %7.1f ms  p90 %7.1f ms  max %7.1f ms  failed %d%s" % (
            name, statistics.median(times), times[int(len(times) * 0.9) - 1 if len(times) > 1 else 0],
            times[-1], failed, extra))
    else:
        print("%-34s every scrape failed (%d)%s" % (name, failed, extra))


stop = threading.Event()


def idle_client():
    # Connects and sends nothing; when the server drops it, connects again.
    while not stop.is_set():
        try:
            s = socket.create_connection(ADDR, timeout=5)
            s.recv(1)
        except OSError:
            pass
        time.sleep(0.01)


def slowloris_client():
    while not stop.is_set():
        try:
            s = socket.create_connection(ADDR, timeout=5)
            s.sendall(b"GET /metrics HTTP/1.1\r\n")
            while not stop.is_set():
                time.sleep(0.5)
                s.sendall(b"X: y\r\n")
        except OSError:
            pass
        time.sleep(0.01)


def slow_pipeliner():
    req = b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"
    while not stop.is_set():
        try:
            s = socket.create_connection(ADDR, timeout=15)
            s.sendall(req * 50)
            while not stop.is_set():
                if not s.recv(1024):
                    break
                time.sleep(0.01)
        except OSError:
            pass
        time.sleep(0.01)


def under(name, target, count, n=40):
    stop.clear()
    threads = [threading.Thread(target=target, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    times, failed = timed_scrapes(n)
    report(name, times, failed, "  peak RSS %d MB" % (rss_kb("VmHWM") // 1024))
    stop.set()
    for t in threads:
        t.join(timeout=20)


def curl_scrapes(n, gz):
    """Times of `n` scrapes by curl, each on a new connection, as curl measures them (from the
    connect to the last byte, decompressed when gzip)."""
    import subprocess
    times, failed = [], 0
    for _ in range(n):
        cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}"]
        if gz:
            cmd += ["-H", "Accept-Encoding: gzip", "--compressed"]
        out = subprocess.run(cmd + ["http://127.0.0.1:%d/metrics" % port],
                             capture_output=True, text=True, timeout=30).stdout.split()
        if len(out) == 2 and out[0] == "200":
            times.append(float(out[1]) * 1000)
        else:
            failed += 1
        time.sleep(0.2)
    return times, failed


# A scrape on a new connection, plain and gzip; the server's CPU per scrape from the process's
# times (every thread but the poll loop's).
for gz in (False, True):
    c0 = cpu_s()
    times, failed = curl_scrapes(30, gz)
    c1 = cpu_s()
    status, headers, body, _ = scrape(gz)
    size = len(body)
    report("new connection%s" % (", gzip" if gz else ""), times, failed,
           "  %d B, %.1f ms of CPU a scrape" % (size, (c1 - c0) / 30 * 1000))
under("2 idle connections", idle_client, 2)
under("120 slowloris connections", slowloris_client, 120)
under("2 slow gzip pipeliners", slow_pipeliner, 2)

# Range of 2000 parts and brotli: answered as a plain scrape.
ranges = b"Range: bytes=" + b",".join([b"0-"] * 2000) + b"\r\n"
status, headers, body, t = exchange(b"GET /metrics HTTP/1.1\r\n" + ranges + b"Connection: close\r\n\r\n")
print("Range of 2000 parts:               status %d, %d B in %.1f ms" % (status, len(body), t * 1000))
status, headers, body, t = exchange(b"GET /metrics HTTP/1.1\r\nAccept-Encoding: br\r\nConnection: close\r\n\r\n")
print("Accept-Encoding: br:               status %d, encoding %s, %d B in %.1f ms" % (
    status, headers.get("content-encoding", "none"), len(body), t * 1000))
print("peak RSS through all of it:        %d MB" % (rss_kb("VmHWM") // 1024))
PY
  # SIGTERM while a client reads a scrape slowly and another asks for brotli.
  python3 - "$mport" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(b"GET /metrics HTTP/1.1\r\nRange: bytes=" + b",".join([b"0-"] * 2000) +
          b"\r\nAccept-Encoding: br\r\n\r\n" * 20)
try:
    while s.recv(512):
        time.sleep(0.05)
except OSError:
    pass
PY
  reader=$!
  sleep 1
  t0=$(date +%s%N)
  kill -TERM "$zpid"
  while kill -0 "$zpid" 2>/dev/null; do sleep 0.01; done
  t1=$(date +%s%N)
  printf '%-34s %d ms\n' "SIGTERM to the end of the run:" $(((t1 - t0) / 1000000))
  wait "$hpid" || true
  pids=("${pids[@]/$hpid/}")
  wait "$reader" || true
  stop_all
done
