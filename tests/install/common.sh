# Helpers of the install and package tests: a work folder removed at exit, a simulator on a
# loopback port stopped by its pid, and a short run of zne-host against it.
set -euo pipefail

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts the simulator SIM on a free loopback port; sets sim_port (and sim_pid).
start_sim() {
  local sim=$1 line
  "$sim" --port 0 >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 1 100); do
    line=$(head -n1 "$work/sim.out" 2>/dev/null || true)
    if [[ $line =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
      sim_port=${BASH_REMATCH[1]}
      return
    fi
    kill -0 "$sim_pid" 2>/dev/null || fail "$sim did not start: $(cat "$work/sim.err")"
    sleep 0.05
  done
  fail "$sim printed no port"
}

stop_sim() {
  kill "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=
}

# Runs HOST (with its arguments) in a clean environment: three rounds, one record each, exit 0.
# What the dynamic loader loaded is in $work/loaded.
poll_sim() {
  local host=$1
  shift
  local status=0
  env -i PATH=/usr/bin:/bin LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" \
    "$host" run "$@" --rounds 3 --interval-ms 100 --format jsonl >"$work/run.out" \
    2>"$work/run.err" || status=$?
  cat "$work"/ld.* >"$work/loaded" 2>/dev/null || true
  rm -f "$work"/ld.*
  [ "$status" -eq 0 ] || fail "$host run $* exited $status: $(cat "$work/run.err")"
  # The summary line counts the records whether or not the output shows each one (a quiet run).
  grep -q ': rounds 3, records 3, ' "$work/run.err" ||
    fail "$host did not publish 3 records in 3 rounds: $(cat "$work/run.err")"
}

# Fails unless the plug-in and the framework library were loaded, both from inside ROOT.
loaded_from() {
  local root=$1 file
  for file in tq8240r.so libzne_framework.so; do
    grep -E "calling init: .*/$file\$" "$work/loaded" >"$work/which" || fail "$file was not loaded"
    if grep -vq "calling init: $root/" "$work/which"; then
      fail "$file was loaded from outside $root: $(head -n1 "$work/which")"
    fi
  done
}
