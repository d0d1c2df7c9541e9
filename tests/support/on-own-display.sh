#!/usr/bin/env bash
# Runs a command on an X display server of its own. Xvfb picks a free display number itself and
# writes it to a descriptor (-displayfd), so tests started at the same time never share or steal
# one another's display, as two `xvfb-run -a` can when both choose the same free number.
#
# The server never resets (-noreset): by default Xvfb resets itself each time its last client
# goes, and a client that connects meanwhile is turned away. Programs here connect more than once
# (SDL opens the display to measure it before it opens the window, xdotool connects for every
# command), so on a loaded machine a window was refused now and then ("x11 not available").
# Before the command runs, a client must get in (xdpyinfo), for up to 30 s
# (ON_OWN_DISPLAY_PATIENCE_S seconds when set).
# Usage: on-own-display.sh WIDTHxHEIGHTxDEPTH command [args...]
set -euo pipefail
screen=$1
shift

work=$(mktemp -d)
Xvfb -displayfd 5 -screen 0 "$screen" -nolisten tcp -noreset 5>"$work/display" 2>"$work/xvfb.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

for _ in $(seq 600); do
  grep -q '[0-9]' "$work/display" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "on-own-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
number=$(head -n 1 "$work/display")
[ -n "$number" ] || { cat "$work/xvfb.log" >&2; echo "on-own-display: Xvfb named no display" >&2; exit 1; }

deadline=$((SECONDS + ${ON_OWN_DISPLAY_PATIENCE_S:-30}))
until xdpyinfo -display ":$number" >/dev/null 2>&1; do
  if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$server" 2>/dev/null; then
    cat "$work/xvfb.log" >&2
    echo "on-own-display: display :$number accepts no client" >&2
    exit 1
  fi
  sleep 0.1
done

status=0
DISPLAY=":$number" "$@" || status=$?
exit "$status"
