#!/usr/bin/env bash
# Builds roomwise-cli and scan-bench, then times the scan job against du,
# ncdu, gdu, fdfind and find on a generated 200,000-file tree, warm and (as
# root) with dropped caches. Extra arguments go to scan-bench, e.g.
#   bench/scan/run.sh --warm-runs 5 --cold-runs 3
# The peers come from Debian packages:
#   ROOMWISE_BENCH_DEPS=1 scripts/install-deps.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${ROOMWISE_BENCH_BUILD:-$repo/build-bench}
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOMWISE_BUILD_SHELL=OFF \
  -DROOMWISE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target roomwise-cli scan-bench >/dev/null
exec "$build/bench/scan/scan-bench" --cli "$build/apps/desktop/cli/roomwise-cli" "$@"
