#!/usr/bin/env bash
# Builds roomwise-cli, scan-bench and the reference walk, then times the scan
# job against fdfind, du, ncdu, find, gdu and 2- and 32-thread reference
# walks on a generated 200,000-file tree, warm and (as root) with dropped
# caches. Our binaries are timed as the package installs them: stripped copies
# (--as-built times them as built). Extra arguments go to scan-bench, e.g.
#   bench/scan/run.sh --tree home --warm-runs 5 --cold-runs 3
#   bench/scan/run.sh --cli before=/path/to/old/roomwise-cli   (compares builds)
# The peers come from Debian packages:
#   ROOMWISE_BENCH_DEPS=1 scripts/install-deps.sh
# On a machine busy with other work, the figures of a quiet one come back
# when the runs take precedence over it (as root; each run is short):
#   chrt -f 10 bench/scan/run.sh ...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${ROOMWISE_BENCH_BUILD:-$repo/build-bench}
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOMWISE_BUILD_SHELL=OFF \
  -DROOMWISE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target roomwise-cli scan-bench scan-ref-walk >/dev/null
exec "$build/bench/scan/scan-bench" --ref "$build/bench/scan/scan-ref-walk" "$@" \
  --cli "current=$build/apps/desktop/cli/roomwise-cli"
