#!/usr/bin/env bash
# Builds the Debian package of Roomwise AI from the install rules:
#   scripts/package.sh [BUILD_DIR]        (default: build)
# Builds what is missing first, then runs CPack; the package lands in
# BUILD_DIR/package and its path is printed on the last line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$here/build}")
bash "$here/scripts/build.sh" "$dir"
out=$dir/package
rm -rf "$out"
mkdir -p "$out"
# dpkg-shlibdeps finds the dependencies from the binaries' libraries.
cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  exit 1
}
debs=("$out"/roomwise-ai_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "package.sh: no package in $out" >&2; exit 1; }
echo "${debs[0]}"
