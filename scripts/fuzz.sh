#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each for a number of seconds
# (default 10): scripts/fuzz.sh [seconds]. Prints the executions per harness.
# Any crash, sanitizer report or broken invariant fails the script; the input
# that caused it is kept beside the log (crash-*) for a regression test.
#
#   parse_interpreter, replace_path_prefix  reference text rules (clang, -fsanitize=fuzzer)
#   parse_history                           the history file reader
#   command_lines                           the JSON-lines adapter and the command table
#
# The last two need the application core, which uses C++23's std::expected;
# clang 14 cannot compile that against GCC 12's library, so they are built by
# GCC with -fsanitize-coverage=trace-pc and a small shim that feeds libFuzzer
# (fuzz/support/trace_pc_coverage.cpp).
set -euo pipefail

seconds="${1:-10}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Inside the checkout, so a build of another checkout never stands in the way.
out="${ROOMWISE_FUZZ_DIR:-$here/build-fuzz}"
cxx="${CXX_FUZZ:-clang++-14}"
jobs="${ROOMWISE_FUZZ_JOBS:-2}"
mkdir -p "$out"

core="$here/libs/relocate-core"
sources=("$core/src/text_rules.cpp" "$core/src/paths.cpp")
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I "$core/include")

echo "fuzz: building parse_interpreter, replace_path_prefix"
for harness in parse_interpreter replace_path_prefix; do
  "$cxx" "${flags[@]}" "$here/fuzz/${harness}_fuzz.cpp" "${sources[@]}" -o "$out/${harness}_fuzz" &
done
wait

# The application core with GCC, sanitizers and edge coverage, through CMake
# so that a second run only rebuilds what changed. CMake's own test programs
# cannot link without the shim, so they are only compiled, and the library
# folder they would have told is given.
echo "fuzz: building the application core for parse_history, command_lines"
gcc_flags="-fsanitize-coverage=trace-pc,trace-cmp"
cmake -S "$here" -B "$out/core-build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_FLAGS="-O1 -g1 $gcc_flags" -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
  -DCMAKE_LIBRARY_ARCHITECTURE="$(g++ -print-multiarch)" \
  -DROOMWISE_SANITIZE=address,undefined \
  -DROOMWISE_BUILD_SHELL=OFF -DROOMWISE_BUILD_TESTS=OFF -DROOMWISE_BUILD_BENCH=OFF >"$out/core-build.log" 2>&1 \
  || { tail -n 40 "$out/core-build.log"; exit 1; }
cmake --build "$out/core-build" -j"$jobs" --target roomwise-app >>"$out/core-build.log" 2>&1 \
  || { tail -n 40 "$out/core-build.log"; exit 1; }

# libFuzzer's runtime refuses trace-pc coverage in its own
# __sanitizer_cov_trace_pc; a copy with that symbol made weak lets the shim's
# definition win.
runtime="$(clang++-14 -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a"
objcopy --weaken-symbol=__sanitizer_cov_trace_pc "$runtime" "$out/libfuzzer-trace-pc.a"
san=(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
g++ -std=c++23 -O1 -g "${san[@]}" -c "$here/fuzz/support/trace_pc_coverage.cpp" -o "$out/trace_pc_coverage.o"
for harness in parse_history command_lines; do
  g++ -std=c++23 -O1 -g1 "${san[@]}" $gcc_flags -I "$here/apps/desktop/core/include" -I "$core/include" \
    "$here/fuzz/${harness}_fuzz.cpp" "$out/trace_pc_coverage.o" \
    "$out/core-build/apps/desktop/libroomwise-app.a" "$out/core-build/libs/relocate-core/librelocate-core.a" \
    "$out/libfuzzer-trace-pc.a" -lcrypto -lpthread -o "$out/${harness}_fuzz" &
done
wait
for harness in parse_history command_lines; do
  [[ -x "$out/${harness}_fuzz" ]] || { echo "fuzz: building $harness failed"; exit 1; }
done

# Each run starts from the inputs kept in fuzz/seeds/<harness>/: a history the
# program wrote, typical command lines, and every input that once failed
# (copy a crash-* file there so it is replayed from then on).
run_one() {
  local harness=$1 bin="$out/${1}_fuzz" corpus="$out/${1}_corpus" max_len=4096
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
