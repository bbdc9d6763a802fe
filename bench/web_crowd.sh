#!/usr/bin/env bash
# The web endpoint of zne-host (/metrics, the status page / and /status.json) under crowds, at
# 1000 devices by default: one zne-host polls simulated units (tq8240r-sim) on loopback with
# --metrics on a free loopback port, and a Python client attacks it while a well-behaved client
# asks on a new connection. For each attack it prints how many of the well-behaved requests were
# answered 200, their median and slowest time, and the host's peak memory (VmHWM, reset before
# each attack through /proc/PID/clear_refs).
#
# The attacks:
#   - crowds of clients that pipeline 50 requests of one path each and never read (4 and 10 of
#     them, for each path, plain and gzip), and 10 clients that ask back to back and read at once;
#   - 300 idle connections (each connected again when the server drops it), and a flood of
#     10,000 connects held open.
#
# Usage: bench/web_crowd.sh [BUILD_DIR]   (default: build/release)
# Environment:
#   TQ_CROWD_DEVICES   device count (default 1000)
#   TQ_CROWD_TRIES     well-behaved requests in each attack (default 10)
# Every process it starts runs under timeout(1), so all of them end by themselves.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$src_dir/build/release}
devices=${TQ_CROWD_DEVICES:-1000}
tries=${TQ_CROWD_TRIES:-10}
per_sim=64

host=$build/tools/zne-host
sim=$build/sim/tq8240r-sim
plugin=$build/plugin/tq8240r.so

fail() {
  echo "web_crowd.sh: $*" >&2
  exit 1
}

for f in "$host" "$sim" "$plugin"; do
  [ -e "$f" ] || fail "$f not found: build zne-host, tq8240r-sim and tq8240r in $build first"
done
plugin=$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")
command -v python3 >/dev/null || fail "python3 not found"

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

sim_ports=()
for ((i = 0; i < (devices + per_sim - 1) / per_sim; i++)); do
  timeout 900 "$sim" --port 0 >"$work/sim.$i.log" 2>&1 &
  pids+=($!)
done
for ((i = 0; i < (devices + per_sim - 1) / per_sim; i++)); do
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/sim.$i.log")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || fail "simulator $i did not start"
  sim_ports+=("$port")
done

# Starts zne-host on every device with its endpoint on a free loopback port (mport; the program
# takes no port 0 for its endpoint): timeout(1)'s pid in hpid, zne-host's in zpid, once every
# device is set up and polled.
start_host() {
  mport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  {
    printf '{"metrics":"127.0.0.1:%s","devices":[' "$mport"
    sep=
    for ((i = 0; i < devices; i++)); do
      printf '%s{"plugin":"%s","device":"tcp://127.0.0.1:%s","id":%d}' "$sep" "$plugin" \
        "${sim_ports[$((i / per_sim))]}" $((i + 1))
      sep=,
    done
    printf ']}\n'
  } >"$work/config.json"
  timeout 900 "$host" run --config "$work/config.json" --rounds 0 --format jsonl \
    >/dev/null 2>"$work/err" &
  hpid=$!
  pids+=($hpid)
  for _ in $(seq 200); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
      "$mport" 2>/dev/null && break
    kill -0 "$hpid" 2>/dev/null || fail "zne-host ended: $(head -n 1 "$work/err")"
    sleep 0.05
  done
  sleep 3 # every device set up and polled
  zpid=$(awk '{ print $1 }' "/proc/$hpid/task/$hpid/children")
  [ -n "$zpid" ] || fail "zne-host's process not found"
}

stop_host() {
  kill -TERM "$hpid"
  wait "$hpid" || true
  pids=("${pids[@]/$hpid/}")
}

echo "zne-host:  $host"
echo "devices:   $devices (1 s interval), $(((devices + per_sim - 1) / per_sim)) simulators"
echo "machine:   $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Each group of attacks on a zne-host of its own."

for group in /status.json / /metrics connections; do
start_host
timeout 1200 python3 - "$mport" "$zpid" "$tries" "$group" <<'PY'
import resource, socket, statistics, sys, threading, time

port, pid, tries, group = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ADDR = ("127.0.0.1", port)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def status_kb(key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def request(path, gz=False):
    head = "GET %s HTTP/1.1\r\nHost: x\r\n%sConnection: close\r\n\r\n" % (
        path, "Accept-Encoding: gzip\r\n" if gz else "")
    return head.encode()


def well_behaved(path, gz=False, limit=10.0):
    """One request on a new connection: (status, seconds); status 0 when none came in time."""
    start = time.monotonic()
    try:
        s = socket.create_connection(ADDR, timeout=limit)
        s.settimeout(max(0.1, limit - (time.monotonic() - start)))
        s.sendall(request(path, gz))
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        s.close()
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    except (OSError, ValueError, IndexError):
        status = 0
    return status, time.monotonic() - start


stop = threading.Event()


def non_reader(path, gz):
    # 50 requests pipelined, never read; connected again when the server drops it.
    while not stop.is_set():
        try:
            s = socket.create_connection(ADDR, timeout=5)
            s.sendall(request(path, gz).replace(b"Connection: close\r\n", b"") * 50)
            while not stop.is_set():
                s.settimeout(0.2)
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        break
                    time.sleep(0.2)  # something to read: not read
                except socket.timeout:
                    pass
            s.close()
        except OSError:
            time.sleep(0.01)


def back_to_back(path, gz):
    while not stop.is_set():
        well_behaved(path, gz)


def idle():
    while not stop.is_set():
        try:
            s = socket.create_connection(ADDR, timeout=5)
            s.settimeout(1)
            while not stop.is_set():
                try:
                    if s.recv(1) == b"":
                        break
                except socket.timeout:
                    pass
            s.close()
        except OSError:
            time.sleep(0.01)


flood_sockets = []


def flood(count):
    # `count` connects as fast as they go, each held open until the attack ends.
    for _ in range(count):
        if stop.is_set():
            return
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(ADDR)
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        flood_sockets.append(s)


def report(name, results, peak_mb):
    ok = sorted(t * 1000 for st, t in results if st == 200)
    codes = {}
    for st, _ in results:
        codes[st] = codes.get(st, 0) + 1
    other = ", ".join("%s: %d" % ("none" if c == 0 else c, n) for c, n in sorted(codes.items()) if c != 200)
    if ok:
        print("%-44s %2d/%d answered 200  median %7.1f ms  max %7.1f ms  peak RSS %5.1f MB%s" % (
            name, len(ok), len(results), statistics.median(ok), ok[-1], peak_mb,
            "  (" + other + ")" if other else ""))
    else:
        print("%-44s  0/%d answered 200  (%s)  peak RSS %5.1f MB" % (name, len(results), other, peak_mb))
    sys.stdout.flush()


def attack(name, target, args, clients, path, gz=False, n=tries, settle=1.0):
    stop.clear()
    reset_peak()
    threads = [threading.Thread(target=target, args=args, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    time.sleep(settle)
    results = []
    for _ in range(n):
        results.append(well_behaved(path, gz))
        time.sleep(0.2)
    peak = status_kb("VmHWM") / 1024
    stop.set()
    for t in threads:
        t.join(timeout=20)
    for s in flood_sockets:
        s.close()
    flood_sockets.clear()
    report(name, results, peak)
    time.sleep(2)  # the server's idle limit ends what is left


print()
print("RSS at rest: %.1f MB" % (status_kb("VmRSS") / 1024))
if group != "connections":
    path = group
    s = socket.create_connection(ADDR, timeout=10)
    s.sendall(request(path))
    data = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    print("%s: %d kB" % (path, len(data.partition(b"\r\n\r\n")[2]) // 1000))
    attack("alone: %s" % path, lambda: None, (), 0, path, settle=0)
    for gz in (False, True):
        for clients in (4, 10):
            attack("%2d non-readers of %s%s" % (clients, path, ", gzip" if gz else ""),
                   non_reader, (path, gz), clients, path)
    attack("10 back-to-back clients of %s" % path, back_to_back, (path, False), 10, path)
else:
    print("Crowds of connections (well-behaved: GET /metrics, 30 of them):")
    attack("alone: /metrics", lambda: None, (), 0, "/metrics", n=30, settle=0)
    attack("300 idle connections", idle, (), 300, "/metrics", n=30, settle=2.0)
    attack("a flood of 10,000 connects", flood, (2500,), 4, "/metrics", n=30, settle=0.2)
print("RSS at the end: %.1f MB" % (status_kb("VmRSS") / 1024))
PY
stop_host
done
stop_all
