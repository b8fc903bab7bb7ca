#!/usr/bin/env bash
# Checks the files an installation is made of, as the build produced them:
#   check_build_files.sh CASE
# CASE is one of: version desktop_entry metainfo man_page icons info_plist
# install_tree. CTest passes the build's facts in the environment:
#   BUILD_DIR SOURCE_DIR CLI SHELL_BIN VERSION RELEASE APP_ID APP_NAME MACOS_MIN
set -euo pipefail
export LC_ALL=C.UTF-8

fail() { echo "FAIL: $*" >&2; exit 1; }
# expect WHAT ACTUAL EXPECTED
expect() { [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"; }

pkg=$BUILD_DIR/packaging
src=$SOURCE_DIR/packaging
expected_files=$src/installed-files.txt

# Width and height of a PNG, from its IHDR chunk: "W H".
png_size() {
  local bytes
  bytes=($(od -An -tu1 -j16 -N8 "$1"))
  ((${#bytes[@]} == 8)) || fail "$1 is not a PNG"
  echo "$(((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3])) $(((bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7]))"
}
has_chinese() { grep -qP '[\x{4E00}-\x{9FFF}]' <<<"$1"; }
is_png() { [[ "$(od -An -c -N4 "$1" | tr -d ' ')" == '211PNG' ]]; }

# xpath FILE EXPR: the string value of EXPR.
xpath() { xmllint --xpath "$2" "$1" 2>/dev/null || true; }

case_version() {
  # The programs print the project's version. The window answers before the
  # toolkit starts: no display, no platform plugin, nothing on stderr.
  local out err
  out=$("$CLI" --version)
  expect "roomwise-cli --version" "$out" "roomwise-cli $VERSION"
  err=$(mktemp)
  out=$(env -i PATH=/usr/bin:/bin HOME=/nonexistent "$SHELL_BIN" --version 2>"$err") ||
    fail "roomwise --version exited with $? ($(cat "$err"))"
  expect "roomwise --version" "$out" "roomwise $VERSION"
  [[ ! -s $err ]] || fail "roomwise --version wrote to stderr: $(cat "$err")"
  rm -f "$err"
}

case_desktop_entry() {
  local entry=$src/$APP_ID.desktop
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  local -A keys=()
  local line
  while IFS= read -r line; do
    [[ $line == *=* ]] && keys[${line%%=*}]=${line#*=}
  done <"$entry"
  for key in Name 'Name[zh_CN]' Comment 'Comment[zh_CN]' Exec Icon Categories; do
    [[ -n ${keys[$key]:-} ]] || fail "$key is missing from the desktop entry"
  done
  # The Chinese texts are Chinese, and the fallbacks are not.
  has_chinese "${keys['Comment[zh_CN]']}" || fail "Comment[zh_CN] has no Chinese text"
  ! has_chinese "${keys[Comment]}" || fail "the English fallback Comment is Chinese"
  expect "Icon" "${keys[Icon]}" "$APP_ID"
  # Exec and TryExec name a program the installation puts in bin/.
  local program=${keys[Exec]%% *}
  grep -qx "bin/$program" "$expected_files" || fail "Exec runs '$program', which is not installed in bin/"
  expect "TryExec" "${keys[TryExec]:-$program}" "$program"
  expect "Terminal" "${keys[Terminal]:-}" "false"
  grep -qx "share/icons/hicolor/scalable/apps/$APP_ID.svg" "$expected_files" || fail "the icon is not installed"
}

case_metainfo() {
  local meta=$pkg/$APP_ID.metainfo.xml
  appstreamcli validate --no-net --pedantic "$meta" || fail "appstreamcli refused $meta"
  expect "id" "$(xpath "$meta" 'string(/component/id)')" "$APP_ID"
  expect "launchable" "$(xpath "$meta" 'string(/component/launchable[@type="desktop-id"])')" "$APP_ID.desktop"
  expect "release" "$(xpath "$meta" 'string(/component/releases/release[1]/@version)')" "$VERSION"
  expect "release date" "$(xpath "$meta" 'string(/component/releases/release[1]/@date)')" "$RELEASE"
  local zh
  zh=$(xpath "$meta" 'string(/component/description/p[@xml:lang="zh_CN"][1])')
  has_chinese "$zh" || fail "the description has no Chinese paragraph"
  # The screenshot is a file the installation holds, with the size declared.
  local url name
  url=$(xpath "$meta" 'string(//screenshot[@type="default"]/image)')
  name=${url##*/}
  grep -qx "share/roomwise-ai/screenshots/$name" "$expected_files" || fail "the screenshot $name is not installed"
  local shot=$src/screenshots/$name
  is_png "$shot" || fail "$shot is not a PNG"
  expect "screenshot size" "$(png_size "$shot")" \
    "$(xpath "$meta" 'string(//screenshot[@type="default"]/image/@width)') $(xpath "$meta" 'string(//screenshot[@type="default"]/image/@height)')"
}

case_man_page() {
  local page=$pkg/roomwise-cli.1 warnings
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -Kutf8 -Tutf8 "$page" 2>&1)
  [[ -z $warnings ]] || fail "groff warns about the man page: $warnings"
  cmp -s <(gzip -dc "$pkg/man/roomwise-cli.1.gz") "$page" || fail "the compressed man page is stale"
  grep -q "^\.TH ROOMWISE-CLI 1 \"$RELEASE\" \"Roomwise AI $VERSION\"" "$page" || fail "the man page's title line lacks the version"
  # Every subcommand of the program's own help has its entry in the page.
  local help sub count=0
  help=$("$CLI" --help)
  for sub in $(sed -n 's/^  \([a-z]\+\) .*/\1/p' <<<"$help"); do
    count=$((count + 1))
    grep -q "^\.BI\? $sub\b" "$page" || fail "the man page has no entry for '$sub'"
  done
  ((count >= 5)) || fail "found only $count subcommands in roomwise-cli --help"
  grep -q '@[A-Z_]*@' "$page" && fail "the man page has an unreplaced variable"
  return 0
}

case_icons() {
  xmllint --noout "$src/$APP_ID.svg" || fail "the icon SVG is not well-formed"
  local size file
  for size in $(sed -n 's|^share/icons/hicolor/\([0-9]*\)x[0-9]*/apps/.*|\1|p' "$expected_files"); do
    file=$pkg/icons/${size}x${size}/$APP_ID.png
    is_png "$file" || fail "$file is not a PNG"
    expect "$file" "$(png_size "$file")" "$size $size"
  done
  # The macOS iconset: exactly the names iconutil takes, each at its size.
  local iconset=$pkg/$APP_ID.iconset expected=() base
  for base in 16 32 128 256 512; do
    expected+=("icon_${base}x${base}.png:$base" "icon_${base}x${base}@2x.png:$((base * 2))")
  done
  expect "iconset files" "$(ls "$iconset" | sort | tr '\n' ' ')" \
    "$(printf '%s\n' "${expected[@]%%:*}" | sort | tr '\n' ' ')"
  for entry in "${expected[@]}"; do
    expect "$iconset/${entry%%:*}" "$(png_size "$iconset/${entry%%:*}")" "${entry##*:} ${entry##*:}"
  done
}

case_info_plist() {
  local plist=$pkg/Info.plist
  xmllint --noout "$plist" || fail "Info.plist is not well-formed"
  ! grep -q '@[A-Za-z_]*@' "$plist" || fail "Info.plist has an unreplaced variable"
  # A plist dict alternates <key> and one value; no key twice.
  local keys values
  keys=$(xpath "$plist" 'count(/plist/dict/key)')
  values=$(xpath "$plist" 'count(/plist/dict/*[not(self::key)])')
  expect "keys and values" "$keys" "$values"
  [[ -z $(xpath "$plist" '/plist/dict/key/text()' | sort | uniq -d) ]] || fail "Info.plist repeats a key"
  [[ -z $(xpath "$plist" '/plist/dict/key[following-sibling::*[1][self::key]]') ]] || fail "a key has no value"
  value() { xpath "$plist" "string(/plist/dict/key[.='$1']/following-sibling::*[1])"; }
  expect CFBundleIdentifier "$(value CFBundleIdentifier)" "$APP_ID"
  expect CFBundleExecutable "$(value CFBundleExecutable)" "$(basename "$SHELL_BIN")"
  expect CFBundleDisplayName "$(value CFBundleDisplayName)" "$APP_NAME"
  expect CFBundlePackageType "$(value CFBundlePackageType)" "APPL"
  expect LSMinimumSystemVersion "$(value LSMinimumSystemVersion)" "$MACOS_MIN"
  expect CFBundleIconFile "$(value CFBundleIconFile)" "$APP_ID.icns"
  # macOS takes only dotted numbers here; the release part of the version.
  local short=${VERSION%%-*}
  expect CFBundleShortVersionString "$(value CFBundleShortVersionString)" "$short"
  expect CFBundleVersion "$(value CFBundleVersion)" "$short"
  [[ $short =~ ^[0-9]+(\.[0-9]+){0,2}$ ]] || fail "bundle version '$short' is not dotted numbers"
}

case_install_tree() {
  # `cmake --install` puts exactly the listed files under the prefix.
  local root
  root=$(mktemp -d)
  trap 'rm -rf "$root"' RETURN
  cmake --install "$BUILD_DIR" --prefix "$root/usr" >/dev/null
  local actual
  actual=$(cd "$root/usr" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
  local want
  want=$(LC_ALL=C sort "$expected_files")
  if [[ "$actual" != "$want" ]]; then
    diff <(echo "$want") <(echo "$actual") >&2 || true
    fail "cmake --install installed other files than packaging/installed-files.txt lists (< listed, > installed)"
  fi
  expect "installed roomwise-cli --version" "$("$root/usr/bin/roomwise-cli" --version)" "roomwise-cli $VERSION"
  [[ -x $root/usr/bin/roomwise ]] || fail "the installed roomwise is not executable"
}

case_macos_branch() {
  # The macOS install rules, configured here as on macOS with a stand-in
  # iconutil: they configure, make the icon from the iconset, put the icon
  # into the window's sources (the bundle's Resources) and put roomwise-cli
  # into the bundle instead of bin/, with no Linux desktop files.
  local dir
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  mkdir -p "$dir/.cmake/api/v1/query"
  touch "$dir/.cmake/api/v1/query/codemodel-v2"
  cmake -S "$SOURCE_DIR" -B "$dir" -G Ninja -DROOMWISE_PACKAGING_AS_MACOS=ON \
    -DROOMWISE_ICONUTIL="$SOURCE_DIR/tests/packaging/fake_iconutil.sh" \
    -DROOMWISE_BUILD_TESTS=OFF -DROOMWISE_BUILD_BENCH=OFF >"$dir/configure.log" 2>&1 ||
    fail "the macOS rules do not configure: $(cat "$dir/configure.log")"
  cmake --build "$dir" --target roomwise-icns >"$dir/build.log" 2>&1 || fail "the icon was not made: $(cat "$dir/build.log")"
  expect "icns" "$(cat "$dir/packaging/$APP_ID.icns")" "icns"
  grep -l '"name" : "roomwise"' "$dir"/.cmake/api/v1/reply/target-roomwise-*.json | xargs grep -q "packaging/$APP_ID.icns" ||
    fail "the icon is not among the window's sources"
  local rules=$dir/packaging/cmake_install.cmake
  grep -q 'roomwise.app/Contents/MacOS" TYPE EXECUTABLE FILES ".*/roomwise-cli"' "$rules" || fail "roomwise-cli is not installed into the bundle"
  # (Off macOS the window cannot become a bundle, so where it goes is not
  # checked here.)
  ! grep -q 'share/\|/bin" TYPE EXECUTABLE FILES ".*/roomwise-cli"' "$rules" ||
    fail "the macOS rules install Linux files: $(grep 'share/\|/bin" TYPE EXECUTABLE FILES ".*/roomwise-cli"' "$rules")"
}

"case_$1"
echo "ok: $1"
