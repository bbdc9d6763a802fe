#!/usr/bin/env bash
# Plants each one-line fault of fuzz/planted/faults.txt in turn (its patch beside it), runs the
# fuzz targets and the tests that should find it, takes the fault out again, and prints which
# found each. A habit for after a change to a target or its tests: a target that no longer
# finds its fault has lost its model.
#
#   fuzz/planted_faults.sh [SECONDS [FAULT...]]    (default: 60 s a target, every fault)
#
# Builds of its own, build/planted/dev and build/planted/fuzz (the dev and fuzz presets' settings),
# configured on the first run and rebuilt incrementally (-j${TQ_JOBS:-4}), so that the presets'
# own builds never hold a fault. Each fault is applied to the source tree with `git apply` and
# taken out with `git apply -R`, also when the script is stopped; a file with changes of its own
# is not touched (the fault is skipped). Each target runs on one worker from its seed corpus with
# a fixed seed, in build/planted/work/. Exits non-zero when some fault was found by nothing.
set -uo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
jobs=${TQ_JOBS:-4}
list=$src_dir/fuzz/planted/faults.txt
work=$src_dir/build/planted/work
cd "$src_dir" || exit 2
mkdir -p "$work"
for preset in dev fuzz; do
  if [ ! -f "build/planted/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" -B "build/planted/$preset" >/dev/null || exit 2
  fi
done

planted=""
take_out() {
  if [ -n "$planted" ]; then
    git apply -R "$planted" || echo "planted_faults.sh: could not take out $planted" >&2
    planted=""
  fi
}
trap 'take_out; exit 130' INT TERM
trap take_out EXIT

rows=()
missed=0
while read -r name targets tests; do
  case "$name" in '' | '#'*) continue ;; esac
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then
    continue
  fi
  patch=fuzz/planted/$name.patch
  mapfile -t files < <(git apply --numstat "$patch" | cut -f3)
  if ! git diff --quiet HEAD -- "${files[@]}" || ! git apply --check "$patch" 2>/dev/null; then
    rows+=("$name|skipped: ${files[*]} has changes of its own, or the patch no longer applies|")
    continue
  fi
  echo "== $name" >&2
  git apply "$patch" && planted=$patch
  found_by=()
  if [ "$targets" != - ]; then
    # shellcheck disable=SC2086
    cmake --build build/planted/fuzz -j"$jobs" --target $targets >"$work/fuzz-build.log" 2>&1 ||
      { echo "planted_faults.sh: the fuzz build failed, see $work/fuzz-build.log" >&2; exit 2; }
    for t in $targets; do
      rm -rf "${work:?}/$t"
      mkdir -p "$work/$t/corpus"
      start=$(date +%s)
      if ! (cd "$work/$t" && timeout --kill-after=10 $((seconds + 60)) \
        "$src_dir/build/planted/fuzz/fuzz/$t" -max_total_time="$seconds" -seed=1 \
        -artifact_prefix="$work/$t/" corpus "$src_dir/fuzz/corpus/$t" >run.log 2>&1); then
        found_by+=("$t ($(($(date +%s) - start)) s)")
      fi
    done
  fi
  if cmake --build build/planted/dev -j"$jobs" >"$work/dev-build.log" 2>&1; then
    failed=$(ctest --test-dir build/planted/dev -R "$tests" -j"$jobs" --timeout 120 2>&1 |
      sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) \((Failed|Subprocess|Timeout|Exception).*/\1/p' |
      head -n 3 | paste -sd ' ')
    [ -n "$failed" ] && found_by+=("tests: $failed")
  else
    echo "planted_faults.sh: the dev build failed, see $work/dev-build.log" >&2
    exit 2
  fi
  take_out
  if [ ${#found_by[@]} -eq 0 ]; then
    missed=$((missed + 1))
    rows+=("$name|NOT FOUND|")
  else
    rows+=("$name|$(printf '%s; ' "${found_by[@]}")|")
  fi
done <"$list"

echo "| fault | found by (a target's time to find it, or the tests that failed) |"
echo "|---|---|"
for row in "${rows[@]}"; do
  echo "| ${row%%|*} | $(echo "${row#*|}" | sed 's/; |$//; s/|$//') |"
done
[ "$missed" -eq 0 ]
