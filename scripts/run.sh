#!/usr/bin/env bash
# Builds the plug-in and the host, then polls the built-in simulated unit for a few rounds and
# prints each published record. Extra arguments go to `zne-host run` (e.g. --format jsonl,
# --rounds 0, --device tcp://HOST:PORT).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh native
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)" --target tq8240r zne-host tq8240r-sim >/dev/null
exec build/dev/tools/zne-host run --rounds 3 --interval-ms 500 "$@"
