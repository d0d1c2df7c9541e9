#!/usr/bin/env bash
# Installs a build into a scratch prefix and runs what was installed as a user would, with the
# source tree, the build tree and the build-dependency cache out of sight: inside a mount namespace
# of the test's own, each of them is covered by an empty folder, so no path into them can work and
# the programs must find their resources, helpers and libraries in the installed tree.
#
#   install-test.sh BUILD_DIR VERSION FOLDER_TO_HIDE...
set -euo pipefail

fail() {
  echo "install test: $*" >&2
  exit 1
}

# Waits up to $3 seconds for the file $1 to hold a line matching $2.
wait_for() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- $file" >&2
  cat "$file" >&2 || true
  fail "no \"$pattern\" in $file after $seconds s"
}

if [ "${1:-}" != --inside ]; then
  build=$1 version=$2
  shift 2
  command -v unshare >/dev/null || fail "unshare is missing (util-linux)"
  work=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-install.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

  # The files desktops and software centres read.
  desktop-file-validate "$prefix/share/applications/com.kestrova.ulvo.tavro.desktop"
  appstreamcli validate --no-net "$prefix/share/metainfo/com.kestrova.ulvo.tavro.metainfo.xml"
  for size in 16x16 24x24 32x32 48x48 64x64 128x128 256x256 512x512 scalable; do
    ls "$prefix/share/icons/hicolor/$size/apps/com.kestrova.ulvo.tavro."* >/dev/null || fail "no $size icon"
  done
  for page in UlvoTavro ulvo-glasses-sim; do
    man --warnings -l "$prefix/share/man/man1/$page.1" >/dev/null 2>"$work/man.err" || { cat "$work/man.err" >&2; fail "man page $page"; }
    if [ -s "$work/man.err" ]; then cat "$work/man.err" >&2; fail "man page $page has warnings"; fi
  done

  # Nothing installed names the source or build tree or the dependency cache.
  for dir in "$@"; do
    if grep -rlF -- "$dir" "$prefix/bin" "$prefix/libexec" "$prefix/lib" 2>/dev/null | grep -v '\.debug$' >"$work/named"; then
      # Debug information keeps the source paths; the dynamic section must not.
      while read -r file; do
        if readelf -d "$file" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF -- "$dir"; then
          fail "$file looks for libraries in $dir"
        fi
      done <"$work/named"
    fi
  done

  # Root may mount in a namespace of its own; anyone else needs a user namespace around it.
  own_user=()
  [ "$(id -u)" -eq 0 ] || own_user=(--map-root-user)
  status=0
  unshare "${own_user[@]}" --mount --propagation private -- "$0" --inside "$work" "$version" "$@" || status=$?
  # What the installed app showed, kept in the build folder to look at.
  cp "$work/report/screen.png" "$build/installed-app.png" 2>/dev/null || true
  exit "$status"
fi

# Inside the namespace: hide, then run.
work=$2 version=$3
shift 3
prefix=$work/prefix
for dir in "$@"; do
  dir=$(realpath -m -- "$dir")
  case "$work/" in "$dir"/*) fail "the scratch folder $work is inside $dir" ;; esac
  [ -d "$dir" ] && mount -t tmpfs -o size=64k,mode=0755 ulvo-hidden "$dir"
done
for dir in "$@"; do
  [ -z "$(ls -A "$dir" 2>/dev/null)" ] || fail "$dir is still visible"
done

# Casting stays on the loopback interface: nothing the test starts reaches the machine's network.
export HOME=$work/home ULVO_HOME=$work/ulvo-home ULVO_RADIO_SOCKET=$work/radio.sock ULVO_LAN=loopback
unset ULVO_RESOURCES ULVO_BROADCAST_EXTENSION XDG_RUNTIME_DIR
mkdir -p "$HOME"
cd "$work"

for program in "$prefix/bin/"*; do
  name=$(basename "$program")
  [ "$("$program" --version)" = "$name $version" ] || fail "$name --version"
done
[ "$("$prefix/libexec/ulvotavro/UlvoTavroBroadcast" --version)" = "UlvoTavroBroadcast $version" ] ||
  fail "UlvoTavroBroadcast --version"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The simulated glasses serve the radio; their settings screens come from the installed data.
"$prefix/bin/ulvo-glasses-sim" --address C0:11:22:33:44:55 </dev/null >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for "$work/sim.out" "serving the radio at $ULVO_RADIO_SOCKET" 20

# The companion session in a terminal pairs with them and reads those screens.
mkfifo "$work/console.in"
"$prefix/bin/ulvo-companion-console" <"$work/console.in" >"$work/console.out" 2>&1 &
pids+=($!)
exec 3>"$work/console.in"
wait_for "$work/console.out" "ulvo-companion-console on" 20
echo pair >&3
wait_for "$work/console.out" "phase: connected" 30
echo "cfg screens" >&3
wait_for "$work/console.out" "settings: .*SetWifi" 20
echo quit >&3
exec 3>&-

# The app, in a window on a display server of the test's own, links to the same glasses: they
# are pinned beforehand (their identifier is what the simulator printed) and the tour is off, so
# it connects by itself. Its strings, images and the extension come from the installed tree.
id=$(sed -n 's/^ulvo-glasses-sim: .* as \([0-9A-F-]\{36\}\) (C0:11:22:33:44:55)$/\1/p' "$work/sim.out" | head -n 1)
[ -n "$id" ] || { cat "$work/sim.out" >&2; fail "the simulator did not print its identifier"; }
mkdir -p "$ULVO_HOME/preferences"
printf '{"pinned_glasses":"%s","pinned_glasses_name":"Ulvo","tour_hide":true}\n' "$id" \
  >"$ULVO_HOME/preferences/defaults.json"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for "$work/display" "[0-9]" 20
DISPLAY=:$(head -n 1 "$work/display") SDL_VIDEODRIVER=x11 \
  "$prefix/bin/UlvoTavro" --ui-report "$work/report" </dev/null >"$work/app.out" 2>&1 &
pids=("$!" "${pids[@]}")
wait_for "$work/app.out" "let in" 60
wait_for "$work/report/ui.txt" "Connected to Ulvo" 30
# The report writes the frame after the texts.
for _ in $(seq 100); do
  [ -s "$work/report/screen.png" ] && break
  sleep 0.1
done
[ -s "$work/report/screen.png" ] || fail "the app drew nothing"

echo "install test: the installed programs ran with the source tree, build tree and cache hidden"
