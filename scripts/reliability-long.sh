#!/usr/bin/env bash
# Long reliability runs, beyond what CI can afford: many kill points during a
# relocation, many seeded awkward trees (one with a folder of 200,000
# entries), and long fuzzing. Usage:
#   scripts/reliability-long.sh [build-dir] [fuzz-seconds]
# Needs a build with the tests (scripts/build.sh build). As root it also runs
# the mounted-file-system cases.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$here/build}"
fuzz_seconds="${2:-1800}"
tests="$build/tests/reliability"
status=0

echo "=== kill points: 20 rounds of sampled moments"
ROOMWISE_RELIABILITY_ROUNDS=20 "$tests/reliability-cli-tests" --gtest_filter='KillDuringRelocation.*' || status=1

echo "=== hostile input, full and failing disks, FAT destinations"
"$tests/reliability-cli-tests" --gtest_filter='-KillDuringRelocation.*' || status=1

echo "=== history saves killed at random moments, repeated"
"$tests/reliability-tests" --gtest_repeat=10 || status=1

echo "=== awkward trees: 40 seeds, one folder of 200,000 entries"
ROOMWISE_RELIABILITY_SEEDS=40 ROOMWISE_RELIABILITY_HUGE_FOLDER=1 "$tests/reliability-tree-tests" || status=1

echo "=== cancellation in every phase, repeated"
"$tests/reliability-cancel-tests" --gtest_repeat=50 || status=1

echo "=== fuzzing, ${fuzz_seconds}s per harness"
bash "$here/scripts/fuzz.sh" "$fuzz_seconds" || status=1

exit $status
