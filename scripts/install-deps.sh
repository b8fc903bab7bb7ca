#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on Debian 12.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libssl-dev googletest libgtest-dev libgmock-dev
  node-d3-hierarchy
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  qt6-webengine-dev-tools libgl-dev libxkbcommon-dev
  fonts-noto-cjk
  clang-14 libclang-rt-14-dev
  nodejs npm
  attr util-linux strace ccache
  dbus-daemon dbus-bin
  dosfstools exfatprogs fusefat exfat-fuse
  # Building and checking the Debian package and its desktop files.
  dpkg-dev librsvg2-bin desktop-file-utils appstream libxml2-utils groff-base xvfb
)
# Extra tools for the benchmarks only (skipped unless asked for).
if [[ "${ROOMWISE_BENCH_DEPS:-0}" == 1 ]]; then
  packages+=(rsync ncdu gdu fd-find hyperfine)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node may come from elsewhere than Debian's package; do not replace a working one.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "install-deps: all packages present"
fi
