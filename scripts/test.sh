#!/usr/bin/env bash
# Builds and runs every test suite on a fresh Debian 12 machine:
#   1. formatting of our sources,
#   2. the native debug build and its tests,
#   3. the same under AddressSanitizer and UndefinedBehaviorSanitizer,
#   4. a clang build with the libFuzzer targets, each run for a bounded number of inputs (20,000
#      from 4 cores up, 5,000 a core below: the run fits a small machine),
#   5. the mipsel builds and their tests under QEMU: as for the controller, and as MIPS16 code
#      (skipped with TQ_SKIP_CROSS=1).
# Installs the Debian packages it needs when they are missing (scripts/deps.sh native: the build's
# and the tests'). Builds and tests run on as many cores as it has (nproc, which counts those
# `taskset` leaves it).
#
# A stage that fails does not stop the others. The output ends with one line per stage (its tests
# passed and failed as CTest counts them, or what failed) and then one line "N passed, N failed"
# over every suite's tests. The exit status is non-zero when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_runs=$((jobs >= 4 ? 20000 : 5000 * jobs))

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

summary=()
all_passed=0
all_failed=0
status=0

# Adds a stage's line to the summary; a failed stage makes the exit status 1.
report() {
  summary+=("$1")
  [ "${2:-ok}" = ok ] || status=1
}

# Puts a stage's CTest runs into the summary and the totals: their closing counts ("95% tests
# passed, 2 tests failed out of 40") from its log, added up (the mipsel stage runs two builds),
# and its exit status `rc`, which can fail a stage whose tests all passed (a test executable
# that could not be listed, say).
count_tests() {
  local stage=$1 log=$2 rc=$3 lines line failed=0 total=0
  lines=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" || true)
  if [ -z "$lines" ]; then
    report "$stage: ctest failed (exit $rc) without a test count" failed
    return
  fi
  while IFS= read -r line; do
    failed=$((failed + $(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")))
    total=$((total + $(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")))
  done <<<"$lines"
  all_passed=$((all_passed + total - failed))
  all_failed=$((all_failed + failed))
  if [ "$failed" -ne 0 ]; then
    report "$stage: $((total - failed)) tests passed, $failed failed" failed
  elif [ "$rc" -ne 0 ]; then
    report "$stage: $total tests passed, 0 failed; ctest failed (exit $rc)" failed
  else
    report "$stage: $total tests passed, 0 failed"
  fi
}

if ! scripts/deps.sh native; then
  report "deps: installing the Debian packages failed" failed
fi

echo "== format"
mapfile -t sources < <(git ls-files -- '*.h' '*.cpp' | grep -v '^build/')
if clang-format --dry-run --Werror "${sources[@]}" 2>&1 | tee "$logs/format" >&2; then
  report "format: ok"
else
  unformatted=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error)' "$logs/format" | cut -d: -f1 |
    sort -u | paste -sd ' ')
  report "format: failed, not as .clang-format says: ${unformatted:-see above}" failed
fi

for preset in dev asan fuzz; do
  echo "== $preset"
  configure=()
  [ "$preset" != fuzz ] || configure=(-DTQ_FUZZ_RUNS="$fuzz_runs")
  if ! cmake --preset "$preset" "${configure[@]}" >/dev/null; then
    report "$preset: configure failed" failed
    continue
  fi
  if ! cmake --build --preset "$preset" -j"$jobs"; then
    report "$preset: build failed" failed
    continue
  fi
  ctest --preset "$preset" -j"$jobs" | tee "$logs/$preset"
  count_tests "$preset" "$logs/$preset" "${PIPESTATUS[0]}"
done

if [ "${TQ_SKIP_CROSS:-0}" = 1 ]; then
  report "mipsel: skipped (TQ_SKIP_CROSS=1)"
elif [ ! -x scripts/test-mipsel.sh ]; then
  report "mipsel: skipped (no scripts/test-mipsel.sh)"
else
  echo "== mipsel"
  # Its standard output and its error lines are both kept, each still on its own stream.
  { scripts/test-mipsel.sh 2>&1 1>&3 | tee "$logs/mipsel.err" >&2; } 3>&1 | tee "$logs/mipsel"
  rc=$?
  if [ "$rc" -ne 0 ] && ! grep -qE '^[0-9]+% tests passed' "$logs/mipsel"; then
    reason=$(grep -E '^test-mipsel.sh: ' "$logs/mipsel.err" | tail -n1)
    report "mipsel: failed (exit $rc)${reason:+: ${reason#test-mipsel.sh: }}" failed
  else
    count_tests mipsel "$logs/mipsel" "$rc"
  fi
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
echo "$all_passed passed, $all_failed failed"
exit "$status"
