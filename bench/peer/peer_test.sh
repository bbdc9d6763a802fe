#!/usr/bin/env bash
# Tests of the libmodbus peer pair, run by CTest against the built programs over loopback:
#   peer_test.sh pair SERVER POLL
#     the server on a port of its choosing; pollers one after another and, beside a connection
#     that never sends, at once; each poller round is two reads; the server ends with status 0 on
#     SIGTERM and when --max-seconds pass; a poller with no server fails with one line.
#   peer_test.sh floor SERVER FLOOR_POLL
#     the floor poller's rounds are one read each, all answered; with no server it fails with one
#     line.
#   peer_test.sh zne-host SERVER ZNE_HOST PLUGIN
#     zne-host, one round against the server, publishes one record that holds the server's
#     registers: the server's 161-register reply is the unit's own.
# Every process runs under timeout(1).
set -euo pipefail

mode=${1:?mode}
server=${2:?server}
work=$(mktemp -d)
server_pid=
port=

cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -s "$work/server.err" ]; then
    sed 's/^/  server: /' "$work/server.err" >&2
  fi
  exit 1
}

# start_server LIMIT_SECONDS [SERVER ARGS...]: sets server_pid and port.
start_server() {
  local limit=$1
  shift
  : >"$work/server.out"
  timeout -k 10 "$limit" "$server" --port 0 "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/server.out")
    [ -n "$port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "server did not print its port: $(cat "$work/server.out")"
}

# stop_server: SIGTERM to the server itself, not to the timeout(1) around it: timeout would pass
# it on and then allow the server only its -k grace to end, which a sanitizer's exit under a
# loaded machine can outlast.
stop_server() {
  local child
  child=$(cat "/proc/$server_pid/task/$server_pid/children" 2>/dev/null || true)
  kill -TERM "${child:-$server_pid}"
}

# wait_server: the server's exit status, which must be 0.
wait_server() {
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  ((status == 0)) || fail "server exited with status $status (124: it did not end by itself)"
}

# v INDEX: the value the server holds in register INDEX.
v() { echo $((($1 + 1) * 40503 & 0xFFFF)); }

case "$mode" in
  pair)
    poll=${3:?poller}
    start_server 30

    timeout 10 "$poll" --port "$port" --rounds 3 2>"$work/poll.err" ||
      fail "3 rounds: poller failed: $(cat "$work/poll.err")"
    [ ! -s "$work/poll.err" ] || fail "3 rounds: poller wrote to stderr: $(cat "$work/poll.err")"

    # A client that connects and never sends must hold back no one.
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    pids=()
    for i in 1 2 3; do
      timeout 10 "$poll" --port "$port" --rounds 200 2>"$work/poll.$i.err" &
      pids+=($!)
    done
    for i in 1 2 3; do
      wait "${pids[$((i - 1))]}" || fail "poller $i of 3 at once failed: $(cat "$work/poll.$i.err")"
    done
    exec 3<&-

    stop_server
    wait_server
    answered=$(sed -n 's/^tq_peer_server: \([0-9][0-9]*\) requests answered$/\1/p' "$work/server.err")
    expected=$((2 * (3 + 3 * 200)))
    [ "$answered" = "$expected" ] ||
      fail "server answered '$answered' requests, $expected expected (two reads per round)"

    # Nothing listens there any more: one line naming the address, status 1.
    status=0
    timeout 10 "$poll" --port "$port" --rounds 1 2>"$work/poll.err" || status=$?
    ((status == 1)) || fail "poller without a server exited $status, 1 expected"
    if [ "$(wc -l <"$work/poll.err")" -ne 1 ] || ! grep -q "127\.0\.0\.1:$port" "$work/poll.err"; then
      fail "poller without a server: expected one line naming the address, got: $(cat "$work/poll.err")"
    fi

    start_server 10 --max-seconds 1
    wait_server
    grep -q 'passed, stopping' "$work/server.err" || fail "server did not say why it stopped"
    ;;

  floor)
    floor=${3:?floor poller}
    start_server 30
    timeout 10 "$floor" --port "$port" --rounds 50 2>"$work/floor.err" ||
      fail "50 rounds: floor poller failed: $(cat "$work/floor.err")"
    [ ! -s "$work/floor.err" ] || fail "floor poller wrote to stderr: $(cat "$work/floor.err")"
    stop_server
    wait_server
    answered=$(sed -n 's/^tq_peer_server: \([0-9][0-9]*\) requests answered$/\1/p' "$work/server.err")
    [ "$answered" = 50 ] || fail "server answered '$answered' requests, 50 expected (one per round)"

    status=0
    timeout 10 "$floor" --port "$port" --rounds 1 2>"$work/floor.err" || status=$?
    ((status == 1)) || fail "floor poller without a server exited $status, 1 expected"
    if [ "$(wc -l <"$work/floor.err")" -ne 1 ] || ! grep -q "127\.0\.0\.1:$port" "$work/floor.err"; then
      fail "floor poller without a server: expected one line naming the address, got: $(cat "$work/floor.err")"
    fi
    ;;

  zne-host)
    host=${3:?zne-host}
    plugin=${4:?plug-in}
    start_server 30
    status=0
    timeout 20 "$host" run --plugin "$plugin" --device "tcp://127.0.0.1:$port" --rounds 1 \
      --no-interval-floor --interval-ms 0 --timeout-ms 2000 --format jsonl >"$work/host.out" 2>"$work/host.err" ||
      status=$?
    ((status == 0)) || fail "zne-host exited with status $status: $(cat "$work/host.err")"
    grep -Eq '"event" *: *"(bad_reply|no_reply|error)"' "$work/host.out" &&
      fail "zne-host did not take the server's reply: $(grep -E 'bad_reply|no_reply|error' "$work/host.out")"
    publish=$(grep -E '"event" *: *"publish"' "$work/host.out" || true)
    [ "$(printf '%s' "$publish" | grep -c .)" -eq 1 ] ||
      fail "expected one publish event, got: $(cat "$work/host.out")"

    # Fields from both ends of the reply and of every kind: a low byte, a u16, two registers
    # joined, registers as received.
    raw13_16=$(printf '%04x%04x%04x%04x' "$(v 13)" "$(v 14)" "$(v 15)" "$(v 16)")
    for field in "reg1=$(($(v 1) & 0xFF))" "reg22=$(v 22)" "reg3_4=$(($(v 3) << 16 | $(v 4)))" \
      "raw13_16=\"$raw13_16\"" "reg158_159=$(($(v 158) << 16 | $(v 159)))" \
      "smoke2_alarm=$(($(v 160) & 0xFF))"; do
      name=${field%%=*}
      value=${field#*=}
      printf '%s' "$publish" | grep -Eq "\"$name\" *: *${value}[,}]" ||
        fail "published $name is not $value: $publish"
    done

    stop_server
    wait_server
    ;;

  *)
    echo "peer_test.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac
echo "ok"
