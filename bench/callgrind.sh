#!/usr/bin/env bash
# Instructions per polling round, counted with callgrind: tq_round_driver runs N rounds and then
# none; the difference divided by N is the cost of one round without the program's start-up.
# Callgrind counts the instructions the program executes (not time), so the figure repeats from
# run to run.
#
# Usage: bench/callgrind.sh [BUILD_DIR] [ROUNDS] [CHUNK]
#   BUILD_DIR  a native build with bench/tq_round_driver (default: build/release)
#   ROUNDS     rounds in the measured run (default 1000)
#   CHUNK      bytes handed to process() at a time (default 331, the whole reply)
#
# valgrind runs only code of the machine it runs on: it cannot run the mipsel build. When a mipsel
# build of tq_round_driver exists (TQ_MIPSEL_BUILD, default build/mipsel), its rounds are counted
# instead from QEMU's execution trace, one instruction per translation block (-singlestep
# -d nochain,exec): an approximation, since a branch and its delay slot make one block. Those runs
# are slower, so at most 200 rounds are counted there.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$src_dir/build/release}
rounds=${2:-1000}
chunk=${3:-331}
mipsel_build=${TQ_MIPSEL_BUILD:-$src_dir/build/mipsel}
driver=$build/bench/tq_round_driver

fail() {
  echo "callgrind.sh: $*" >&2
  exit 1
}

command -v valgrind >/dev/null || fail "valgrind not found (apt-get install valgrind)"
[ -x "$driver" ] || fail "$driver not found: build the tq_round_driver target in $build first"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "ROUNDS '$rounds' is not a positive number"
[[ $chunk =~ ^[1-9][0-9]*$ ]] || fail "CHUNK '$chunk' is not a positive number"
if head -c 20 "$driver" | od -An -tx1 | tr -d ' \n' | grep -q '^7f454c46.\{28\}0800'; then
  fail "$driver is a MIPS program: valgrind cannot run it on this machine"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Instructions executed by one native run of `n` rounds, from callgrind's summary line.
native_count() {
  local n=$1
  timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out/cg.$n" "$driver" "$n" "$chunk" \
    >"$out/log.$n" 2>&1 ||
    fail "the run of $n rounds under valgrind failed: $(tail -n 1 "$out/log.$n")"
  awk '/^summary:/ { print $2 }' "$out/cg.$n"
}

# Translation blocks executed by one mipsel run of `n` rounds under QEMU.
mipsel_count() {
  local n=$1 qemu=$2 sysroot=$3 mdriver=$4
  timeout 600 "$qemu" -L "$sysroot" -singlestep -d nochain,exec -D /dev/stdout \
    "$mdriver" "$n" "$chunk" 2>"$out/qemu.$n" | grep -c '^Trace' ||
    fail "the mipsel run of $n rounds failed: $(tail -n 1 "$out/qemu.$n")"
}

report() {
  local what=$1 base=$2 measured=$3 n=$4
  printf '%-36s %12s\n' "$what, 0 rounds:" "$base" "$what, $n rounds:" "$measured"
  awk -v a="$base" -v b="$measured" -v n="$n" -v w="$what per round:" \
    'BEGIN { printf "%-36s %12.1f\n", w, (b - a) / n }'
}

base=$(native_count 0)
measured=$(native_count "$rounds")
if [ -z "$base" ] || [ -z "$measured" ]; then
  fail "callgrind wrote no summary line"
fi
echo "native:  $driver, chunks of $chunk bytes"
report instructions "$base" "$measured" "$rounds"

mdriver=$mipsel_build/bench/tq_round_driver
if [ -x "$mdriver" ]; then
  echo
  echo "mipsel:  $mdriver: valgrind cannot run mipsel code on this machine."
  qemu=$(command -v qemu-mipsel-static || command -v qemu-mipsel || true)
  sysroot=$(sed -n 's/^TQ_MIPSEL_SYSROOT:[A-Z]*=//p' "$mipsel_build/CMakeCache.txt" 2>/dev/null || true)
  if [ -z "$qemu" ] || [ ! -d "$sysroot" ]; then
    echo "mipsel:  no qemu-mipsel-static or no sysroot: not counted"
  else
    mrounds=$((rounds < 200 ? rounds : 200))
    echo "mipsel:  approximate count from QEMU's execution trace instead"
    mbase=$(mipsel_count 0 "$qemu" "$sysroot" "$mdriver")
    mmeasured=$(mipsel_count "$mrounds" "$qemu" "$sysroot" "$mdriver")
    report "blocks (~instructions)" "$mbase" "$mmeasured" "$mrounds"
  fi
fi
