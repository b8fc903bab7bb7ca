#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the unit and integration suites (CTest/GoogleTest),
#   2. the same suites under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the same suites under ThreadSanitizer,
#   4. the end-to-end tests of the real window (Node's test runner),
#   5. the Debian package, built, installed, run and purged again
#      (scripts/check-package.sh),
#   6. short fuzzing runs.
# Set ROOMWISE_QUICK=1 to run only steps 1, 4 and 5. Every build here turns
# compiler warnings into errors (ROOMWISE_WERROR). A sanitizer step counts as
# failed when its build fails, and the remaining steps still run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh

status=0
passed=0
failed=0
step() { echo; echo "=== $*"; }
# Runs one step; its failure is counted and the remaining steps still run.
check() {
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
}

step "build"
bash scripts/build.sh build -DROOMWISE_WERROR=ON

step "unit and integration tests"
check ctest --test-dir build --output-on-failure -j2 --timeout 600

if [[ "${ROOMWISE_QUICK:-0}" != 1 ]]; then
  # Builds the suites with the given sanitizers into a folder and runs them.
  sanitized() {
    local dir=$1 sanitizers=$2
    BUILD_TYPE=Debug bash scripts/build.sh "$dir" -DROOMWISE_SANITIZE="$sanitizers" -DROOMWISE_WERROR=ON \
      -DROOMWISE_BUILD_SHELL=OFF -DROOMWISE_BUILD_BENCH=OFF &&
      ctest --test-dir "$dir" --output-on-failure -j2 --timeout 900
  }

  step "AddressSanitizer + UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 check sanitized build-asan address,undefined

  step "ThreadSanitizer"
  TSAN_OPTIONS="suppressions=$here/tests/tsan.supp halt_on_error=1" check sanitized build-tsan thread
fi

step "end-to-end tests of the window"
if [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
  e2e() {
    cd "$here/tests/e2e" &&
      ROOMWISE_BIN="$here/build/apps/desktop/shell/roomwise" \
      ROOMWISE_E2E_ARTIFACTS="$here/build/e2e-artifacts" \
      QTWEBENGINE_DISABLE_SANDBOX=1 \
      npm test --silent
  }
  check e2e
  cd "$here"
fi

step "Debian package, installed and removed as a user would"
check bash scripts/check-package.sh build

if [[ "${ROOMWISE_QUICK:-0}" != 1 && -x scripts/fuzz.sh ]]; then
  step "fuzzing (short runs)"
  check bash scripts/fuzz.sh "${ROOMWISE_FUZZ_SECONDS:-60}"
fi

echo
echo "steps: $passed passed, $failed failed"
exit $status
