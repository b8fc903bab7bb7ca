#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the reference text rules and runs each
# for a number of seconds (default 10): scripts/fuzz.sh [seconds].
# Any crash, sanitizer report or broken invariant fails the script.
set -euo pipefail

seconds="${1:-10}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${ROOMWISE_FUZZ_DIR:-${TMPDIR:-/tmp}/roomwise-fuzz}"
cxx="${CXX_FUZZ:-clang++-14}"
mkdir -p "$out"

core="$here/libs/relocate-core"
sources=("$core/src/text_rules.cpp" "$core/src/paths.cpp")
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I "$core/include")

status=0
for harness in parse_interpreter replace_path_prefix; do
  bin="$out/${harness}_fuzz"
  echo "fuzz: building $harness"
  "$cxx" "${flags[@]}" "$here/fuzz/${harness}_fuzz.cpp" "${sources[@]}" -o "$bin"
  corpus="$out/${harness}_corpus"
  mkdir -p "$corpus"
  echo "fuzz: running $harness for ${seconds}s"
  if ! (cd "$out" && "$bin" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$corpus" \
        > "$out/${harness}.log" 2>&1); then
    echo "fuzz: $harness FAILED (log: $out/${harness}.log)"
    tail -n 40 "$out/${harness}.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$out/${harness}.log" | sed "s/^/fuzz: $harness: /" || true
  fi
done
exit $status
