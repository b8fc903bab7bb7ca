#!/usr/bin/env bash
# Snapshot latency while history saves flush to a slow disk, for this
# checkout and for a given older commit, side by side:
#   bench/history/run.sh [OLD_COMMIT]   (default: the commit before the
#                                         history writer moved out of the lock)
# As root the history lives on a small loop-mounted ext4 that a writer keeps
# busy; otherwise in a temporary folder of the system disk.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
old=${1:-}
work=$(mktemp -d)
cleanup() {
  if mountpoint -q "$work/disk" 2>/dev/null; then umount "$work/disk"; fi
  rm -rf "$work"
}
trap cleanup EXIT

build_bench() { # SOURCE_DIR BUILD_DIR
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOMWISE_BUILD_SHELL=OFF \
    -DROOMWISE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2" --target bench-history-save >/dev/null
}

folder_for() { # NAME
  if [ "$(id -u)" = 0 ]; then
    mkdir -p "$work/disk"
    if ! mountpoint -q "$work/disk"; then
      truncate -s 1G "$work/disk.img"
      mkfs.ext4 -q -F "$work/disk.img"
      mount -o loop "$work/disk.img" "$work/disk"
    fi
    mkdir -p "$work/disk/$1"
    echo "$work/disk/$1"
  else
    mkdir -p "$work/$1"
    echo "$work/$1"
  fi
}

build_bench "$repo" "${ROOMWISE_BENCH_BUILD:-$repo/build-bench}"
echo "this checkout:"
"${ROOMWISE_BENCH_BUILD:-$repo/build-bench}/bench/history/bench-history-save" "$(folder_for now)"
if [ -n "$old" ]; then
  mkdir -p "$work/old"
  git -C "$repo" archive "$old" | tar -x -C "$work/old"
  mkdir -p "$work/old/bench/history"
  cp "$here/CMakeLists.txt" "$here/history_save_bench.cpp" "$work/old/bench/history/"
  build_bench "$work/old" "$work/old-build"
  echo "commit $old:"
  "$work/old-build/bench/history/bench-history-save" "$(folder_for old)"
fi
