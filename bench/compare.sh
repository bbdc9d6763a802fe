#!/usr/bin/env bash
# Side-by-side cost of zne-host and of the plain poller a user could write instead: both poll the
# same local server (bench/peer/tq_peer_server, on libmodbus, answering the unit's 161-register
# read) for the same number of rounds, back to back (--interval-ms 0), so that their CPU time is
# all polling work. The cases:
#   peer          bench/peer/tq_peer_poll: libmodbus, registers 0-124 then 125-160, keeps nothing
#   floor         bench/peer/tq_floor_poll: the unit's one 161-register read on epoll, and nothing
#                 else (no decoding, no output): the kernel's share of a round, below which no
#                 poller of this unit on an event loop can go; the others' distance from it is
#                 what their own work costs
#   text          zne-host run --format text, standard output to a file
#   jsonl         zne-host run --format jsonl, standard output to a file
#   history-full  jsonl with --history DB (synchronous=FULL, the default)
#   history-normal  jsonl with --history DB --history-sync normal (only when zne-host offers it)
#   service       as a site's service runs: --quiet (standard output to /dev/null, so that a
#                 host whose --quiet still prints formats its lines into /dev/null), history
#                 with --history-sync normal, and --metrics on loopback, scraped every second by
#                 curl while it runs; its records are counted from the summary line
#
# CPU per round is the process's user + system time, taken by the shell's `time` (getrusage of
# the child, millisecond resolution). Start-up (loading the plug-in, connecting, opening the
# database) is left out: every case runs with 1 round and with ROUNDS rounds, and the difference
# is divided by ROUNDS - 1. The table splits CPU into user and system time as well; the kernel
# splits a process's (exact) total by sampling at its clock tick, so the parts are less exact
# than the sum, and meaningless for short runs. Wall time per round is taken the same way; with
# history it shows what the database's syncs cost in waiting, which CPU time does not.
#
# The whole set of cases is repeated (TQ_COMPARE_REPS times, the order rotated each time so that
# no case always runs first or after the same neighbour); the table gives the median over the
# repetitions, the spread (lowest and highest), and the ratio of the medians to the peer's.
#
# With strace installed (apt-get install strace), each case also runs once under `strace -f -c`
# for TQ_COMPARE_STRACE_ROUNDS rounds (and for 1), for system calls and `write` calls per round;
# without it those columns are left out. Under strace the timing differs, so a wait loop may
# make a few more calls than at full speed.
#
# The server and every measured client are pinned to two CPUs of their own (taskset), the same
# two for every run. Where the client runs beside the server matters: on the server's CPU each
# reply is a switch from one process to the other, on another CPU it is a wake-up from afar, and
# the client's system time differs by about 2x between the two. Left to the scheduler, a client
# lands on either from one run to the next. Pinning removes that cause of spread, not the others:
# on a shared machine the peer's figure, nearly all system time, still moves with the load
# (between runs more than within one), so compare two builds in one session, one run after the
# other, rather than with figures taken at another time.
#
# Every run's output is checked (exit status 0, one record published per round, one row stored
# per round with history), so a figure never comes from a run that polled nothing.
#
# Usage: bench/compare.sh BUILD_DIR [ROUNDS]
#   BUILD_DIR  a build with tools/zne-host, plugin/tq8240r.so and bench/peer/ (the release
#              preset: cmake --preset release && cmake --build --preset release -j6)
#   ROUNDS     rounds per measured run (default 20000), at least 2
# Environment:
#   TQ_COMPARE_REPS           repetitions of the whole set (default 5)
#   TQ_COMPARE_STRACE_ROUNDS  rounds of the runs under strace (default 2000), at least 2
#   TQ_COMPARE_CPUS           "SERVER CLIENT": the CPUs to pin to (default: the last two this
#                             script may use); the same number twice puts both on one CPU;
#                             "none" leaves placement to the scheduler
#   TMPDIR                    where the temporary directory (databases, output) goes; the
#                             history figures depend on its file system
# Every process it starts runs under timeout(1), so all of them end by themselves; the temporary
# directory is removed at the end.
set -euo pipefail

fail() {
  echo "compare.sh: $*" >&2
  exit 1
}

(($# >= 1 && $# <= 2)) || fail "usage: bench/compare.sh BUILD_DIR [ROUNDS]"
build=$1
rounds=${2:-20000}
reps=${TQ_COMPARE_REPS:-5}
strace_rounds=${TQ_COMPARE_STRACE_ROUNDS:-2000}

host=$build/tools/zne-host
plugin=$build/plugin/tq8240r.so
server=$build/bench/peer/tq_peer_server
poll=$build/bench/peer/tq_peer_poll
floor=$build/bench/peer/tq_floor_poll

for f in "$host" "$plugin" "$server" "$poll" "$floor"; do
  [ -e "$f" ] || fail "$f not found: build the release preset with libmodbus-dev installed (scripts/deps.sh)"
done
[[ $rounds =~ ^([2-9]|[1-9][0-9]+)$ ]] || fail "ROUNDS '$rounds' is not a number of 2 or more"
[[ $reps =~ ^[1-9][0-9]*$ ]] || fail "TQ_COMPARE_REPS '$reps' is not a positive number"
[[ $strace_rounds =~ ^([2-9]|[1-9][0-9]+)$ ]] ||
  fail "TQ_COMPARE_STRACE_ROUNDS '$strace_rounds' is not a number of 2 or more"

# The CPUs this script may use, one per line.
allowed_cpus() {
  sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
    awk -F- '{ last = (NF == 2) ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}
cpus=${TQ_COMPARE_CPUS:-$(allowed_cpus | tail -n 2 | sort -n | tr '\n' ' ')}
pin_server=()
pin_client=()
if [ "$cpus" = none ]; then
  placement="left to the scheduler"
else
  read -r server_cpu client_cpu extra <<<"$cpus"
  client_cpu=${client_cpu:-$server_cpu}  # a machine with one CPU
  [[ $server_cpu =~ ^[0-9]+$ && $client_cpu =~ ^[0-9]+$ && -z ${extra:-} ]] ||
    fail "TQ_COMPARE_CPUS '$cpus' is not two CPU numbers or 'none'"
  command -v taskset >/dev/null || fail "taskset not found (apt-get install util-linux)"
  for c in "$server_cpu" "$client_cpu"; do
    allowed_cpus | grep -qx "$c" || fail "CPU $c is not one this script may use"
  done
  pin_server=(taskset -c "$server_cpu")
  pin_client=(taskset -c "$client_cpu")
  placement="server on CPU $server_cpu, clients on CPU $client_cpu"
fi

have_strace=0
if ! command -v strace >/dev/null; then
  strace_note="strace not found (apt-get install strace): system call counts skipped"
elif ! timeout 30 strace -f -c -o /dev/null true 2>/dev/null; then
  strace_note="strace cannot trace here (ptrace not permitted?): system call counts skipped"
else
  have_strace=1
  strace_note="strace: $(strace -V | head -n 1), $strace_rounds rounds, 1 round subtracted"
fi

cases=(peer floor text jsonl history-full)
if "$host" --help 2>&1 | grep -q -- '--history-sync'; then
  cases+=(history-normal service)
  normal_note=
else
  normal_note="history-normal skipped: this zne-host has no --history-sync option"
fi

work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# One server for every run, bounded to a day.
timeout -k 5 86400 "${pin_server[@]}" "$server" --port 0 --max-seconds 86000 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "tq_peer_server did not start listening: $(head -n 1 "$work/server.err")"

# case_command CASE N: the command of CASE for N rounds, in `cmd`.
case_command() {
  local host_run=("$host" run --plugin "$plugin" --device "tcp://127.0.0.1:$port" --rounds "$2"
    --no-interval-floor --interval-ms 0 --timeout-ms 2000)
  case $1 in
    peer) cmd=("$poll" --port "$port" --rounds "$2") ;;
    floor) cmd=("$floor" --port "$port" --rounds "$2") ;;
    text) cmd=("${host_run[@]}" --format text) ;;
    jsonl) cmd=("${host_run[@]}" --format jsonl) ;;
    history-full) cmd=("${host_run[@]}" --format jsonl --history "$work/history.db") ;;
    history-normal)
      cmd=("${host_run[@]}" --format jsonl --history "$work/history.db" --history-sync normal)
      ;;
    service)
      cmd=("${host_run[@]}" --quiet --format jsonl --history "$work/history.db" --history-sync normal
        --metrics "127.0.0.1:$metrics_port")
      ;;
  esac
}

# A free loopback port for the service case's metrics.
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# While `pid` runs: one scrape of the service case's metrics a second, bounded by the run.
scrape_while() {
  local pid=$1
  while kill -0 "$pid" 2>/dev/null; do
    curl -s -m 2 -o /dev/null "http://127.0.0.1:$metrics_port/metrics" || true
    sleep 1
  done
}

# check_output CASE N: the run of CASE for N rounds published (and stored) N records.
check_output() {
  local out=$work/out n=$2 got
  case $1 in
    peer | floor) return 0 ;;  # they exit non-zero on any failed read
    text) got=$(grep -c '  data 5101  ' "$out" || true) ;;
    service)
      got=$(sed -n 's/.*, records \([0-9]*\),.*/\1/p' "$work/err" | head -n 1)
      got=${got:-0}
      ((got == n)) || fail "$1, $n rounds: $got records published, $n expected"
      got=$(sed -n 's/.*, stored \([0-9]*\),.*/\1/p' "$work/err" | head -n 1)
      ((${got:-0} == n)) || fail "$1, $n rounds: ${got:-0} records stored, $n expected"
      return 0
      ;;
    *) got=$(grep -c '"event" *: *"publish"' "$out" || true) ;;
  esac
  ((got == n)) || fail "$1, $n rounds: $got records published, $n expected"
  if [[ $1 == history-* ]]; then
    got=$(grep -c '"event" *: *"history"' "$out" || true)
    ((got == n)) || fail "$1, $n rounds: $got records stored, $n expected"
  fi
}

# timed CASE N: one run on a fresh database; sets user, sys, cpu and wall (seconds).
TIMEFORMAT='%3R %3U %3S'
timed() {
  local status=0 times
  case_command "$1" "$2"
  rm -f "$work"/history.db*
  local out=$work/out
  [ "$1" != service ] || out=/dev/null
  if [ "$1" = service ]; then
    # The scraper runs beside the measured process, not in it: only zne-host is timed.
    { time timeout -k 5 3600 "${pin_client[@]}" "${cmd[@]}" >"$out" 2>"$work/err" &
      local run_pid=$!
      scrape_while "$run_pid" &
      wait "$run_pid"; } 2>"$work/time" || status=$?
  else
    { time timeout -k 5 3600 "${pin_client[@]}" "${cmd[@]}" >"$out" 2>"$work/err"; } 2>"$work/time" || status=$?
  fi
  ((status == 0)) || fail "$1, $2 rounds: exit status $status: $(head -n 1 "$work/err")"
  check_output "$1" "$2"
  read -r -a times <"$work/time"
  wall=${times[0]} user=${times[1]} sys=${times[2]}
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
  rm -f "$work/out"
}

# traced CASE N: one run under strace; sets calls and writes.
traced() {
  local status=0
  case_command "$1" "$2"
  rm -f "$work"/history.db*
  timeout -k 5 3600 "${pin_client[@]}" strace -f -c -o "$work/strace" -- "${cmd[@]}" >"$work/out" 2>"$work/err" ||
    status=$?
  ((status == 0)) || fail "$1 under strace, $2 rounds: exit status $status: $(head -n 1 "$work/err")"
  check_output "$1" "$2"
  # Lines: % time, seconds, usecs/call, calls, [errors], syscall; the last one is the total.
  calls=$(awk '$NF == "total" { print $4 }' "$work/strace")
  writes=$(awk '$NF == "write" { print $4 }' "$work/strace")
  calls=${calls:-0}
  writes=${writes:-0}
  rm -f "$work/out"
}

per_round() { # per_round A1 AN N: (AN - A1) / (N - 1), in units of 1e-6 of A
  awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (b - a) / (n - 1) * 1e6 }'
}

echo "zne-host:   $host"
echo "peer:       $poll, server $server on 127.0.0.1:$port"
echo "floor:      $floor"
echo "rounds:     $rounds per run, $reps repetitions, order rotated"
echo "temporary:  $work ($(stat -f -c %T "$work"))"
echo "machine:    $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r)"
echo "CPUs:       $placement"
echo "load:       $(cut -d ' ' -f 1-3 /proc/loadavg) at the start"
echo "$strace_note"
[ -z "$normal_note" ] || echo "$normal_note"

declare -A cpu_runs user_runs sys_runs wall_runs
n_cases=${#cases[@]}
for ((r = 0; r < reps; r++)); do
  order=()
  for ((i = 0; i < n_cases; i++)); do
    order+=("${cases[$(((i + r) % n_cases))]}")
  done
  printf 'repetition %d of %d, CPU us per round:' $((r + 1)) "$reps" >&2
  for c in "${order[@]}"; do
    timed "$c" 1
    cpu1=$cpu user1=$user sys1=$sys wall1=$wall
    timed "$c" "$rounds"
    us=$(per_round "$cpu1" "$cpu" "$rounds")
    printf ' %s %s' "$c" "$us" >&2
    cpu_runs[$c]+=" $us"
    user_runs[$c]+=" $(per_round "$user1" "$user" "$rounds")"
    sys_runs[$c]+=" $(per_round "$sys1" "$sys" "$rounds")"
    wall_runs[$c]+=" $(per_round "$wall1" "$wall" "$rounds")"
  done
  echo >&2
done

declare -A calls_per_round writes_per_round
if ((have_strace)); then
  echo "system calls under strace" >&2
  for c in "${cases[@]}"; do
    traced "$c" 1
    calls1=$calls writes1=$writes
    traced "$c" "$strace_rounds"
    calls_per_round[$c]=$(awk -v a="$calls1" -v b="$calls" -v n="$strace_rounds" \
      'BEGIN { printf "%.1f", (b - a) / (n - 1) }')
    writes_per_round[$c]=$(awk -v a="$writes1" -v b="$writes" -v n="$strace_rounds" \
      'BEGIN { printf "%.1f", (b - a) / (n - 1) }')
  done
fi

# stats "V1 V2 ...": median, lowest, highest.
stats() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f %.1f %.1f", m, v[1], v[NR] }'
}

read -r peer_median _ <<<"$(stats "${cpu_runs[peer]}")"
read -r floor_median _ <<<"$(stats "${cpu_runs[floor]}")"
echo
header=(case "CPU us" lowest highest ratio "floor x" user sys "wall us")
format='%-15s %8s %8s %8s %6s %7s %8s %8s %9s'
if ((have_strace)); then
  header+=(syscalls writes)
  format+=' %9s %7s'
fi
# shellcheck disable=SC2059 # the format is built above
printf "$format\n" "${header[@]}"
for c in "${cases[@]}"; do
  read -r median low high <<<"$(stats "${cpu_runs[$c]}")"
  read -r user_median _ <<<"$(stats "${user_runs[$c]}")"
  read -r sys_median _ <<<"$(stats "${sys_runs[$c]}")"
  read -r wall_median _ <<<"$(stats "${wall_runs[$c]}")"
  ratio=$(awk -v a="$median" -v b="$peer_median" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  to_floor=$(awk -v a="$median" -v b="$floor_median" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  row=("$c" "$median" "$low" "$high" "$ratio" "$to_floor" "$user_median" "$sys_median" "$wall_median")
  if ((have_strace)); then
    row+=("${calls_per_round[$c]}" "${writes_per_round[$c]}")
  fi
  # shellcheck disable=SC2059
  printf "$format\n" "${row[@]}"
done
echo
echo "CPU us: user + system time per round, median over $reps repetitions; lowest and highest of"
echo "them beside it; ratio: the median over the peer's; floor x: over the floor's. user, sys: the two parts of CPU us,"
echo "medians each. wall us: elapsed time per round, median. floor: one exchange and no work."
echo "Load at the end:"
echo "$(cut -d ' ' -f 1-3 /proc/loadavg)."
if ((have_strace)); then
  echo "syscalls, writes: system calls and write(2) calls per round, one run under strace -f"
  echo "(the peer sends its requests with sendto(2), so it makes no write(2) call)."
fi
