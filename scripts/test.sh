#!/usr/bin/env bash
# Builds and runs every test suite on a fresh Debian 12 machine:
#   1. formatting of our sources,
#   2. the native debug build and its tests,
#   3. the same under AddressSanitizer and UndefinedBehaviorSanitizer,
#   4. a clang build with the libFuzzer targets, each run for a bounded number of inputs,
#   5. the mipsel builds and their tests under QEMU: as for the controller, and as MIPS16 code
#      (skipped with TQ_SKIP_CROSS=1).
# Installs the Debian packages it needs when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh native

echo "== format"
mapfile -t sources < <(git ls-files -- '*.h' '*.cpp' | grep -v '^build/')
clang-format --dry-run --Werror "${sources[@]}"

for preset in dev asan fuzz; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done

if [ "${TQ_SKIP_CROSS:-0}" != 1 ] && [ -x scripts/test-mipsel.sh ]; then
  echo "== mipsel"
  scripts/test-mipsel.sh
fi
