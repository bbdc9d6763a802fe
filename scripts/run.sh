#!/usr/bin/env bash
# Builds the plug-in and the host, then polls the built-in simulated unit for a few rounds and
# prints each published record. Extra arguments go to `zne-host run` (e.g. --format jsonl,
# --rounds 0, --device tcp://HOST:PORT). Installs only what the build needs (scripts/deps.sh
# build), and builds without the tests (the `run` preset, build/run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset run >/dev/null
cmake --build --preset run -j"$(nproc)" >/dev/null
# Three rounds, half a second apart, unless the arguments say otherwise (an option may be given
# only once).
defaults=()
[[ " $* " == *" --rounds"* ]] || defaults+=(--rounds 3)
[[ " $* " == *" --interval-ms"* ]] || defaults+=(--interval-ms 500)
exec build/run/tools/zne-host run "${defaults[@]}" "$@"
