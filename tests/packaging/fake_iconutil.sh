#!/usr/bin/env bash
# Stands in for macOS iconutil when the macOS install rules are checked on
# Linux: takes the same command line (iconutil -c icns -o OUT DIR.iconset),
# refuses what iconutil refuses (a folder not named .iconset, a missing or
# unknown image name) and writes OUT.
set -euo pipefail
[[ $# -eq 5 && $1 == -c && $2 == icns && $3 == -o ]] || { echo "iconutil: usage: -c icns -o OUT DIR.iconset" >&2; exit 1; }
out=$4 set=$5
[[ $set == *.iconset && -d $set ]] || { echo "iconutil: $set is not an iconset folder" >&2; exit 1; }
want=()
for s in 16 32 128 256 512; do want+=("icon_${s}x${s}.png" "icon_${s}x${s}@2x.png"); done
for f in "$set"/*; do
  name=${f##*/}
  [[ " ${want[*]} " == *" $name "* ]] || { echo "iconutil: unknown image $name" >&2; exit 1; }
done
for name in "${want[@]}"; do
  [[ -s $set/$name ]] || { echo "iconutil: $name is missing" >&2; exit 1; }
done
printf 'icns' >"$out"
