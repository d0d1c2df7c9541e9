#!/usr/bin/env bash
# A window program started where no display can be opened says so and ends with status 1, within
# seconds, instead of running where nobody sees it.
#
#   without-display.sh PROGRAM [ARGS...]
set -uo pipefail
err=$(mktemp)
trap 'rm -f "$err"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER timeout 30 "$@" >/dev/null 2>"$err"
status=$?
cat "$err" >&2
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, not 1" >&2; exit 1; }
grep -q "no display can be opened" "$err" || { echo "FAIL: no word of the missing display" >&2; exit 1; }
