#!/usr/bin/env bash
# Runs a command on an X display server of its own. Xvfb picks a free display number itself and
# writes it to a descriptor (-displayfd), so tests started at the same time never share or steal
# one another's display, as two `xvfb-run -a` can when both choose the same free number.
# Usage: on-own-display.sh WIDTHxHEIGHTxDEPTH command [args...]
set -euo pipefail
screen=$1
shift

work=$(mktemp -d)
Xvfb -displayfd 5 -screen 0 "$screen" -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

for _ in $(seq 200); do
  grep -q '[0-9]' "$work/display" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "on-own-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
number=$(head -n 1 "$work/display")
[ -n "$number" ] || { cat "$work/xvfb.log" >&2; echo "on-own-display: Xvfb named no display" >&2; exit 1; }

status=0
DISPLAY=":$number" "$@" || status=$?
exit "$status"
