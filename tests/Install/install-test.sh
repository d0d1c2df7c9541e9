#!/usr/bin/env bash
# Installs a build into a scratch prefix and runs what was installed as a user would, with the
# source tree, the build tree and the build-dependency cache out of sight: inside a mount namespace
# of the test's own, each of them is covered by an empty folder, so no path into them can work and
# the programs must find their resources, helpers and libraries in the installed tree. The prefix
# is the scratch home's ~/.local, where the app's data folder (~/.local/share/ulvotavro) lies beside
# the installed resources.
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
  prefix=$work/home/.local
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
prefix=$work/home/.local
for dir in "$@"; do
  dir=$(realpath -m -- "$dir")
  case "$work/" in "$dir"/*) fail "the scratch folder $work is inside $dir" ;; esac
  [ -d "$dir" ] && mount -t tmpfs -o size=64k,mode=0755 ulvo-hidden "$dir"
done
for dir in "$@"; do
  [ -z "$(ls -A "$dir" 2>/dev/null)" ] || fail "$dir is still visible"
done

# Casting stays on the loopback interface: nothing the test starts reaches the machine's network,
# nor its system bus. The folders are a user's own: no ULVO_HOME, the XDG defaults under HOME.
export HOME=$work/home ULVO_RADIO_SOCKET=$work/radio.sock ULVO_LAN=loopback
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
unset ULVO_HOME ULVO_RESOURCES ULVO_BROADCAST_EXTENSION ULVO_BLUETOOTH XDG_RUNTIME_DIR XDG_DATA_HOME \
  XDG_CONFIG_HOME XDG_CACHE_HOME
mkdir -p "$HOME"
cd "$work"

# The resources have a folder of their own beside the app's data folder, and the install put
# nothing into the data folder.
resources=$prefix/share/com.kestrova.ulvo.tavro
data=$HOME/.local/share/ulvotavro
[ -f "$resources/strings/en.json" ] || fail "no resources in $resources"
[ ! -e "$data" ] || fail "the install put $(ls -A "$data" | tr '\n' ' ')into the data folder $data"
# What an older install left in the data folder, with texts the app must not show: the app reads
# the installed resources instead, and leaves these where they are.
mkdir -p "$data/strings" "$data/glasses"
python3 -c 'import json, sys; t = json.load(open(sys.argv[1])); json.dump({k: "left by an older install" for k in t}, open(sys.argv[2], "w"))' \
  "$resources/strings/en.json" "$data/strings/en.json"
echo '{"files": [{"asset": "old", "dest": "old.onnx"}]}' >"$data/ai_manifest.json"
cp "$resources/glasses/settings.json" "$data/glasses/settings.json"
# Something in the models folder that the leftover manifest does not list: its clean-up would
# remove it, the installed (empty) manifest leaves it.
mkdir -p "$data/ai"
echo precious >"$data/ai/mine.bin"
fingerprint() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
leftovers() { (cd "$data" && sha256sum strings/en.json glasses/settings.json ai_manifest.json); }
fingerprint "$resources" >"$work/resources.before"
leftovers >"$work/leftovers.before"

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
mkdir -p "$HOME/.config/ulvotavro"
printf '{"pinned_glasses":"%s","pinned_glasses_name":"Ulvo","tour_hide":true}\n' "$id" \
  >"$HOME/.config/ulvotavro/defaults.json"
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
grep -q "left by an older install" "$work/report/ui.txt" && fail "the app showed texts an older install left in $data"
# Installed, without BlueZ on the bus, the app took the simulated radio and said so.
grep -q "I Bluetooth: simulated radio at $ULVO_RADIO_SOCKET\$" "$work/app.out" ||
  { cat "$work/app.out" >&2; fail "the app did not say it took the simulated radio"; }
kill -TERM "${pids[0]}" && wait "${pids[0]}" 2>/dev/null || true

# Resources and data never met: neither changed the other, and each is where it belongs.
fingerprint "$resources" | cmp -s - "$work/resources.before" || fail "the programs changed the resources in $resources"
leftovers | cmp -s - "$work/leftovers.before" || fail "what an older install left in $data changed"
[ "$(cat "$data/ai/mine.bin")" = precious ] || fail "the clean-up followed the manifest an older install left"
[ -d "$data/keychain" ] || fail "the app kept no data in $data"
for name in ai ai_resume transfers keychain groups calendar Documents; do
  [ ! -e "$resources/$name" ] || fail "the app put its $name into the resources folder $resources"
done
case "$(realpath "$resources")/" in "$(realpath "$data")"/*) fail "the resources lie inside the data folder" ;; esac
case "$(realpath "$data")/" in "$(realpath "$resources")"/*) fail "the data folder lies inside the resources" ;; esac

# Bluetooth of an installed program: BlueZ once org.bluez is on the (here private) system bus,
# unless ULVO_BLUETOOTH says otherwise.
[ "$("$prefix/bin/UlvoTavro" --link)" = served ] || fail "without BlueZ the installed app does not take the served radio"
dbus-daemon --session --address="unix:tmpdir=$work" --nofork --nopidfile --nosyslog --print-address=3 \
  3>"$work/bus.address" >"$work/bus.out" 2>&1 &
pids+=($!)
wait_for "$work/bus.address" "unix:" 20
export DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
"$prefix/bin/ulvo-bluez-standin" >"$work/standin.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ "$("$prefix/bin/UlvoTavro" --link)" = bluez ] && break
  sleep 0.1
done
[ "$("$prefix/bin/UlvoTavro" --link)" = bluez ] || { cat "$work/standin.out" >&2; fail "with BlueZ on the bus the installed app does not take it"; }
[ "$(ULVO_BLUETOOTH=sim "$prefix/bin/UlvoTavro" --link)" = served ] || fail "ULVO_BLUETOOTH=sim does not win"

echo "install test: the installed programs ran with the source tree, build tree and cache hidden," \
  "their resources apart from their data"
