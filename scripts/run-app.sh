#!/usr/bin/env bash
# Installs what is missing, builds, and starts the Roomwise AI window.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" "$here/build" -DROOMWISE_BUILD_TESTS=OFF -DROOMWISE_BUILD_BENCH=OFF
exec "$here/build/apps/desktop/shell/roomwise" "$@"
