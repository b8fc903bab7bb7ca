#!/usr/bin/env bash
# Builds roomwise-cli and breakdown-bench, then prints what the folder
# breakdown adds to a scan of a generated 200,000-file tree (warm and, as
# root, with dropped caches), the peak memory of a scan with --folders on a
# 1,000,000-file tree beside du, and how long the breakdown takes to write.
#   bench/breakdown/run.sh [--runs N] [--skip-million]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${ROOMWISE_BENCH_BUILD:-$repo/build-bench}
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOMWISE_BUILD_SHELL=OFF \
  -DROOMWISE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target roomwise-cli breakdown-bench >/dev/null
exec "$build/bench/breakdown/breakdown-bench" --cli "$build/apps/desktop/cli/roomwise-cli" "$@"
