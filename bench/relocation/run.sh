#!/usr/bin/env bash
# Builds and runs the relocation benchmark. A quick run:
#   ROOMWISE_BENCH_MB=64 ROOMWISE_BENCH_FILES=2000 bench/relocation/run.sh
# The full run (1 GiB, 20,000 files) needs about 3 GiB free under
# ROOMWISE_BENCH_DIR (default /tmp/roomwise-bench). rsync comes from
#   ROOMWISE_BENCH_DEPS=1 scripts/install-deps.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${ROOMWISE_BENCH_BUILD:-$repo/build-bench}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROOMWISE_BUILD_SHELL=OFF -DROOMWISE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target relocation-bench >/dev/null
exec "$build/bench/relocation/relocation-bench"
