#!/usr/bin/env bash
# Checks the Debian package as a user gets it, on this machine:
#   scripts/check-package.sh [BUILD_DIR]        (default: build)
# 1. builds the package (scripts/package.sh) and validates the desktop entry
#    and the AppStream metainfo it carries;
# 2. installs it with apt-get (a copy left by an earlier run is purged first);
# 3. checks that it installed exactly packaging/installed-files.txt;
# 4. runs the installed roomwise-cli (--version, a scan of a temporary folder)
#    and the installed window, started by the desktop entry's Exec line, until
#    its page is up: headless, then on an X server (Xvfb); every packaged file
#    the window and its web engine processes load must come from a package the
#    install pulls in;
# 5. purges the package and whatever the install brought along, and checks
#    that the machine's packages are as before and no file of ours is left.
# Needs root (apt-get); runs without stdin.
set -euo pipefail
export LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$here/build}")
package=roomwise-ai
app_id=ai.roomwise.beta
user_path=/usr/local/bin:/usr/bin:/bin

note() { echo "check-package: [${SECONDS}s] $*"; }
fail() {
  echo "check-package: FAIL: $*" >&2
  exit 1
}
[[ $(id -u) -eq 0 ]] || fail "needs root to install the package"

work=$(mktemp -d)
chmod 755 "$work" # apt's download user reads the package from here
window_pid=""
window_family=()
packages_before=""
installed=0

is_installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
installed_packages() { dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' | awk '$1 == "installed" {print $2}' | sort; }

stop_window() {
  [[ -n $window_pid ]] || return 0
  kill -TERM "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
  # The engine's helper processes end with their parent; make sure of it.
  local pid
  for pid in "${window_family[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  window_pid=""
}

# Purges the package and the packages its installation brought in.
remove_package() {
  local added
  added=$(comm -13 <(echo "$packages_before") <(installed_packages) | grep -vx "$package\(:.*\)\?" || true)
  apt-get -o DPkg::Lock::Timeout=300 purge -y -qq "$package" $added >/dev/null
  installed=0
}

cleanup() {
  stop_window
  [[ -z ${xvfb_pid:-} ]] || kill -TERM "$xvfb_pid" 2>/dev/null || true
  if ((installed)); then remove_package || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- 1. build and validate ----------------------------------------------------
deb=$(bash "$here/scripts/package.sh" "$dir" | tail -n 1)
cp "$deb" "$work/"
deb=$work/$(basename "$deb")
note "built $(basename "$deb")"
version=$(dpkg-deb -f "$deb" Version)
version=${version//\~/-} # Debian's "~" marks the pre-release: 0.1.0~beta.1 is 0.1.0-beta.1
[[ $(dpkg-deb -f "$deb" Package) == "$package" ]] || fail "the package is not named $package"

root=$work/root
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate refused the desktop entry"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/$app_id.metainfo.xml" >/dev/null ||
  fail "appstreamcli refused the metainfo: $(appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/$app_id.metainfo.xml")"
# The tree as a whole: metainfo, desktop entry and icon belong together.
appstreamcli validate-tree --no-net "$root" >"$work/tree.log" 2>&1 || fail "appstreamcli validate-tree: $(cat "$work/tree.log")"
note "desktop entry and metainfo valid"

# ---- 2. install ----------------------------------------------------------------
if is_installed "$package" || dpkg-query -W "$package" >/dev/null 2>&1; then
  note "purging $package left by an earlier run"
  apt-get -o DPkg::Lock::Timeout=300 purge -y -qq "$package" >/dev/null
fi
packages_before=$(installed_packages)
installed=1
if ! apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$deb" >"$work/apt.log" 2>&1; then
  # A machine that never fetched the package lists cannot resolve missing
  # dependencies; fetch them once and try again.
  apt-get update -qq >/dev/null
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$deb" >"$work/apt.log" 2>&1 || fail "apt-get install failed: $(cat "$work/apt.log")"
fi
is_installed "$package" || fail "$package is not installed after apt-get install"
note "installed with apt-get (brought along: $(comm -13 <(echo "$packages_before") <(installed_packages) | grep -vx "$package\(:.*\)\?" | tr '\n' ' '))"

# ---- 3. the installed files ----------------------------------------------------
listed=$(dpkg -L "$package")
files=$(while IFS= read -r path; do [[ -d $path && ! -L $path ]] || echo "$path"; done <<<"$listed" | LC_ALL=C sort)
want=$(sed 's|^|/usr/|' "$here/packaging/installed-files.txt" | LC_ALL=C sort)
if [[ $files != "$want" ]]; then
  diff <(echo "$want") <(echo "$files") >&2 || true
  fail "dpkg -L lists other files than packaging/installed-files.txt (< expected, > installed)"
fi
note "dpkg -L lists exactly the expected $(wc -l <<<"$files") files"

# ---- 4. run the installed programs ---------------------------------------------
home=$work/home
mkdir -p "$home/Downloads/sub" "$home/Downloads/.hidden" "$home/.local/share"
head -c 300000 /dev/zero >"$home/Downloads/setup.deb"
head -c 200000 /dev/zero >"$home/Downloads/clip.mp4"
head -c 1000 /dev/zero >"$home/Downloads/sub/notes.log"
head -c 5000 /dev/zero >"$home/Downloads/.hidden/skipped.zip"
mkdir -m 700 "$work/runtime"
user_env=(env -i HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$work/runtime" PATH="$user_path" LANG=C.UTF-8)
as_user() { "${user_env[@]}" "$@"; }

cli=$(as_user sh -c 'command -v roomwise-cli') || fail "roomwise-cli is not on the PATH"
[[ $cli == /usr/bin/roomwise-cli ]] || fail "roomwise-cli resolves to $cli, not the installed /usr/bin/roomwise-cli"
[[ $(as_user roomwise-cli --version) == "roomwise-cli $version" ]] || fail "roomwise-cli --version: $(as_user roomwise-cli --version)"
[[ $(as_user roomwise --version) == "roomwise $version" ]] || fail "roomwise --version: $(as_user roomwise --version)"
scan=$(as_user roomwise-cli scan "$home/Downloads" --json) || fail "the installed roomwise-cli could not scan: $scan"
[[ $scan == *'"files":3,'* && $scan == *'"bytes":501000,'* && $scan == *'setup.deb'* && $scan != *'skipped.zip'* ]] ||
  fail "unexpected scan result: $scan"
note "roomwise-cli $version scanned 3 files"

# The window, started the way the desktop entry says.
entry=/usr/share/applications/$app_id.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry" | head -n 1)
read -r -a exec_words <<<"$exec_line"
words=()
for w in "${exec_words[@]}"; do [[ $w == %? ]] || words+=("$w"); done # no files to open
program=$(as_user sh -c "command -v '${words[0]}'") || fail "the desktop entry's Exec program ${words[0]} is not on the PATH"
[[ $(realpath "$program") == /usr/bin/roomwise ]] || fail "the desktop entry starts $program, not the installed /usr/bin/roomwise"

free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
# Pages the DevTools endpoint lists, one JSON array.
page_list() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  reply=$(timeout 5 cat <&3)
  exec 3<&-
  printf '%s' "${reply#*$'\r\n\r\n'}"
}
# The window and the processes it started (the engine's helpers).
family() {
  local -A children=()
  local f line rest fields pids=("$1") i=0
  for f in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$f" || continue
    rest=${line##*) } # the command name may hold spaces and parentheses
    read -r -a fields <<<"$rest"
    f=${f#/proc/}
    children[${fields[1]}]+=" ${f%/stat}"
  done
  while ((i < ${#pids[@]})); do
    pids+=(${children[${pids[i]}]:-})
    i=$((i + 1))
  done
  echo "${pids[@]}"
}

# What installing the package brings: its dependencies and recommendations
# (apt installs those by default) with their dependencies, and the essential
# packages every Debian has.
recommends=$(dpkg-deb -f "$deb" Recommends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | grep -v '^$' || true)
closure=$( (apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "$package" $recommends | grep -v '^ ' | tr -d '<>'
  dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" {print $1}') | sed 's/:.*//' | sort -u)
# "path<TAB>owner owner…" for each packaged path, from one dpkg -S call per
# spelling: Debian 12 packages list /lib/… while the loader may map /usr/lib/….
owners_of() {
  local -A owners=()
  local line path pkgs query=("$@") retry=()
  while IFS= read -r line; do
    [[ $line == *': /'* && $line != diversion* ]] || continue
    owners[${line#*: }]=$(sed 's/:[a-z0-9]*\(,\|$\)/\1/g; s/, / /g' <<<"${line%%: /*}")
  done < <(dpkg -S "${query[@]}" 2>/dev/null || true)
  for path in "${query[@]}"; do
    [[ -z ${owners[$path]:-} && $path == /usr/* ]] && retry+=("${path#/usr}")
  done
  if ((${#retry[@]})); then
    while IFS= read -r line; do
      [[ $line == *': /'* && $line != diversion* ]] || continue
      owners[/usr${line#*: }]=$(sed 's/:[a-z0-9]*\(,\|$\)/\1/g; s/, / /g' <<<"${line%%: /*}")
    done < <(dpkg -S "${retry[@]}" 2>/dev/null || true)
  fi
  for path in "${query[@]}"; do
    [[ -n ${owners[$path]:-} ]] && printf '%s\t%s\n' "$path" "${owners[$path]}"
  done
  return 0
}
# Starts the installed window as the desktop entry says, with the given
# environment (platform, display), waits until its page is up, checks what it
# loads, and stops it.
run_window() {
  local what=$1
  shift
  local port
  port=$(free_port)
  [[ -n $port ]] || fail "no free port for the DevTools endpoint"
  # env execs the program, so $! is the window itself.
  "${user_env[@]}" "$@" QTWEBENGINE_DISABLE_SANDBOX=1 \
    "${words[@]}" --test-remote-debugging-port="$port" >"$work/window.log" 2>&1 &
  window_pid=$!
  local deadline=$((SECONDS + 90)) list
  while :; do
    kill -0 "$window_pid" 2>/dev/null || fail "the installed window ($what) exited during start-up: $(cat "$work/window.log")"
    ((SECONDS < deadline)) || fail "the installed window's page ($what) was not up within 90 s: $(cat "$work/window.log")"
    list=$(page_list "$port" 2>/dev/null) || list=""
    [[ $list == *'"title": "Roomwise AI Beta"'* && $list == *'"type": "page"'* ]] && break
    sleep 0.2
  done
  [[ $(readlink "/proc/$window_pid/exe") == /usr/bin/roomwise ]] || fail "the running window is $(readlink "/proc/$window_pid/exe")"
  read -r -a window_family <<<"$(family "$window_pid")"
  ((${#window_family[@]} > 1)) || fail "the window ($what) started no web engine process"
  note "the installed window is up ($what: page \"Roomwise AI Beta\", ${#window_family[@]} processes)"

  # Every packaged file the running processes have mapped must belong to a
  # package the installation depends on (or an essential one): what a fresh
  # machine would lack otherwise.
  local mapped pid path pkgs p found checked=0 missing=() mapped_paths
  mapped=$(for pid in "${window_family[@]}"; do
    awk '$6 ~ /^\// && $7 == "" {print $6}' "/proc/$pid/maps" 2>/dev/null || true
  done | sort -u | grep -E '^/(usr|lib|lib64|etc|opt)/' | grep -v '^/usr/bin/roomwise$' || true)
  [[ -n $mapped ]] || fail "found no packaged file mapped by the window"
  grep -q '/QtWebEngineProcess$' <<<"$mapped" || fail "the web engine's helper process is not among the window's processes"
  readarray -t mapped_paths <<<"$mapped"
  while IFS=$'\t' read -r path pkgs; do
    [[ -n $path ]] || continue # files from no package (caches, generated files) are skipped
    checked=$((checked + 1))
    found=""
    for p in $pkgs; do grep -qxF "$p" <<<"$closure" && found=1; done
    [[ -n $found ]] || missing+=("$path ($pkgs)")
  done < <(owners_of "${mapped_paths[@]}")
  ((${#missing[@]} == 0)) || fail "the window ($what) loads files of packages roomwise-ai does not depend on: ${missing[*]}"
  note "all $checked packaged files the window ($what) loads come from its dependencies"
  stop_window
}

# Headless, as in CI.
run_window "offscreen" QT_QPA_PLATFORM=offscreen
# On an X server, as on a desktop: the toolkit's X11 plugin and what it loads.
xvfb_pid=""
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r display <"$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
run_window "X11 on Xvfb" DISPLAY=":$display"
kill -TERM "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

[[ -d $home/.local/share/$app_id ]] || fail "the window did not create its data folder"
# The programs write nothing in the home folder but their data folder.
strays=$(cd "$home" && find . -mindepth 1 -printf '%P\n' |
  grep -vx "Downloads\(/.*\)\?\|\.local\|\.local/share\|\.local/share/$app_id\(/.*\)\?" || true)
[[ -z $strays ]] || fail "the programs wrote outside their data folder: $(echo $strays)"
note "the programs wrote nothing in the home folder but their data folder"

# ---- 5. remove -------------------------------------------------------------------
remove_package
! dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qvx not-installed ||
  fail "$package is still known to dpkg after purge"
left=()
while IFS= read -r path; do
  [[ -e $path || -L $path ]] || continue
  dpkg -S "$path" >/dev/null 2>&1 || left+=("$path") # shared folders stay with their other owners
done <<<"$listed"
((${#left[@]} == 0)) || fail "purge left: ${left[*]}"
[[ $(installed_packages) == "$packages_before" ]] || fail "the installed packages differ from before: $(diff <(echo "$packages_before") <(installed_packages))"
[[ -d $home/.local/share/$app_id ]] || fail "purge touched the user's data folder"
note "purged; the machine's packages are as before, the user's data folder stays"
