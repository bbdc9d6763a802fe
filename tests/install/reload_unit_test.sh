#!/usr/bin/env bash
# The unit's ExecReload as systemd runs it: its commands in order, the next only after the last
# succeeded, with the unit's zne-host and config replaced by the built one and a test config, and
# $MAINPID the pid of a running `zne-host run --config` on that config. A config with a problem
# is refused by the check (exit 2, every problem named) and the run never gets SIGHUP; a sound
# one reaches the run, which reloads it.
# Usage: reload_unit_test.sh UNIT ZNE_HOST SIM
source "$(dirname "$0")/common.sh"
unit=$1
host=$2

start_sim "$3"
config=$work/site.json
printf '{"quiet": true, "interval_ms": 100, "devices": [{"device": "tcp://127.0.0.1:%s", "id": 1}]}\n' \
  "$sim_port" >"$config"
"$host" run --config "$config" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
stop_host() {
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
}
trap 'stop_host; cleanup' EXIT

# Runs the unit's ExecReload lines as systemd does; the status of the first that fails, or 0.
reload() {
  local line status
  while IFS= read -r line; do
    line=${line#ExecReload=}
    line=${line//\/usr\/bin\/zne-host/$host}
    line=${line//\/etc\/zne-host\/site.json/$config}
    line=${line//\$MAINPID/$host_pid}
    status=0
    eval "$line" >>"$work/reload.out" 2>>"$work/reload.err" || status=$?
    [ "$status" -eq 0 ] || return "$status"
  done < <(grep '^ExecReload=' "$unit")
  return 0
}

grep -q '^ExecReload=/usr/bin/zne-host check-config /etc/zne-host/site.json$' "$unit" ||
  fail "the unit's ExecReload does not check the config first: $(grep '^ExecReload=' "$unit")"
for _ in $(seq 1 100); do
  grep -q 'data 5101' "$work/host.out" 2>/dev/null && break
  sleep 0.05
done

printf '{"devices": [{"device": "tcp://127.0.0.1:%s", "adr": 1}, {"id": "two"}]}\n' \
  "$sim_port" >"$config"
status=0
reload || status=$?
[ "$status" -eq 2 ] || fail "a bad config's reload exited $status: $(cat "$work/reload.err")"
grep -q 'unknown key "adr"' "$work/reload.err" || fail "no adr problem: $(cat "$work/reload.err")"
grep -q 'devices\[1\].id: must be an integer' "$work/reload.err" ||
  fail "no id problem: $(cat "$work/reload.err")"
sleep 0.3
kill -0 "$host_pid" || fail "the run ended: $(cat "$work/host.err")"
! grep -q 'reload' "$work/host.err" || fail "the run saw the bad config: $(cat "$work/host.err")"

printf '{"quiet": true, "interval_ms": 100, "devices": [{"device": "tcp://127.0.0.1:%s", "id": 1},\n {"device": "sim", "id": 2}]}\n' \
  "$sim_port" >"$config"
reload || fail "a sound config's reload failed: $(cat "$work/reload.err")"
for _ in $(seq 1 100); do
  grep -q "reload $config: devices added 2; unchanged 1" "$work/host.err" && break
  sleep 0.05
done
grep -q "reload $config: devices added 2; unchanged 1" "$work/host.err" ||
  fail "the run did not reload: $(cat "$work/host.err")"
echo "ExecReload: ok"
