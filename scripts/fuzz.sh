#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each for a number of seconds
# (default 10): scripts/fuzz.sh [seconds]. Prints the executions per harness.
# Any crash, sanitizer report or broken invariant fails the script; the input
# that caused it is kept beside the log (crash-*) for a regression test.
#
#   parse_interpreter, replace_path_prefix  reference text rules
#   parse_history                           the history file reader
#   command_lines                           the JSON-lines adapter and the command table
#
# The harnesses are the CMake targets of fuzz/ (ROOMWISE_BUILD_FUZZ=ON): GCC
# with AddressSanitizer, UndefinedBehaviorSanitizer and edge coverage fed to
# libFuzzer by a small shim (fuzz/support/trace_pc_coverage.cpp), since clang
# 14 cannot compile C++23's std::expected against GCC 12's library.
set -euo pipefail

seconds="${1:-10}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Inside the checkout, so a build of another checkout never stands in the way.
out="${ROOMWISE_FUZZ_DIR:-$here/build-fuzz}"
jobs="${ROOMWISE_FUZZ_JOBS:-2}"
mkdir -p "$out"

# Through CMake, so that a second run only rebuilds what changed.
echo "fuzz: building the harnesses"
cmake -S "$here" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_FLAGS="-O1 -g1" -DROOMWISE_BUILD_FUZZ=ON -DROOMWISE_SANITIZE=address,undefined \
  -DROOMWISE_BUILD_SHELL=OFF -DROOMWISE_BUILD_TESTS=OFF -DROOMWISE_BUILD_BENCH=OFF >"$out/build.log" 2>&1 \
  || { tail -n 40 "$out/build.log"; exit 1; }
cmake --build "$out/build" -j"$jobs" --target fuzz >>"$out/build.log" 2>&1 \
  || { tail -n 40 "$out/build.log"; exit 1; }

# Each run starts from the inputs kept in fuzz/seeds/<harness>/: a history the
# program wrote, typical command lines, and every input that once failed
# (copy a crash-* file there so it is replayed from then on).
run_one() {
  local harness=$1 bin="$out/build/fuzz/${1}_fuzz" corpus="$out/${1}_corpus" max_len=4096
  mkdir -p "$corpus"
  [[ -d "$here/fuzz/seeds/$harness" ]] && cp "$here/fuzz/seeds/$harness"/* "$corpus/" 2>/dev/null
  (cd "$out" && ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -max_len="$max_len" \
     -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/${harness}-" "$corpus" \
     > "$out/${harness}.log" 2>&1)
}

# Two harnesses at a time, one per core.
status=0
harnesses=(parse_interpreter replace_path_prefix parse_history command_lines)
for ((i = 0; i < ${#harnesses[@]}; i += 2)); do
  pair=("${harnesses[@]:i:2}")
  echo "fuzz: running ${pair[*]} for ${seconds}s"
  pids=()
  for harness in "${pair[@]}"; do
    run_one "$harness" &
    pids+=($!)
  done
  for j in "${!pair[@]}"; do
    harness=${pair[$j]}
    if ! wait "${pids[$j]}"; then
      echo "fuzz: $harness FAILED (log: $out/${harness}.log)"
      tail -n 40 "$out/${harness}.log"
      status=1
    fi
    execs=$(grep -E "stat::number_of_executed_units" "$out/${harness}.log" | awk '{print $2}' | tail -n 1)
    echo "fuzz: $harness: executions: ${execs:-0}"
  done
done
exit $status
