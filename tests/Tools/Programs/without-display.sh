#!/usr/bin/env bash
# A window program started where no display can be opened says so and ends with status 1, within
# seconds, instead of running where nobody sees it: with DISPLAY unset, empty, and naming a
# display no server answers on (alone and with SDL_VIDEODRIVER=x11). Nothing the sanitizers
# report may show on the way out.
#
#   without-display.sh [--starts N] PROGRAM [ARGS...]
#
# --starts N runs each case N times (the way out is then taken many times over).
set -uo pipefail
starts=1
if [ "${1:-}" = --starts ]; then
  starts=$2
  shift 2
fi
name=$(basename "$1")
err=$(mktemp)
trap 'rm -f "$err"' EXIT

# A display number no server answers on, far above the ones servers pick for themselves.
nobody=
for n in $(seq 4700 4799); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && ! xdpyinfo -display ":$n" >/dev/null 2>&1; then
    nobody=":$n"
    break
  fi
done
[ -n "$nobody" ] || { echo "FAIL: no free display number found" >&2; exit 1; }

failures=0
attempt() {
  local what=$1 unset_msg=$2
  shift 2
  env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$@" timeout 30 "${program[@]}" >/dev/null 2>"$err"
  local status=$?
  local fail=
  [ "$status" -eq 1 ] || fail="exit status $status, not 1"
  grep -q "^$name: no display can be opened" "$err" || fail="${fail:+$fail; }no word of the missing display"
  if [ "$unset_msg" = yes ]; then
    grep -q "^$name: neither DISPLAY nor WAYLAND_DISPLAY is set$" "$err" || fail="${fail:+$fail; }no word of the unset variables"
  fi
  if grep -q "ERROR: AddressSanitizer\|runtime error:\|ERROR: LeakSanitizer" "$err"; then
    fail="${fail:+$fail; }a sanitizer report"
  fi
  if [ -n "$fail" ]; then
    cat "$err" >&2
    echo "FAIL ($what): $fail" >&2
    failures=$((failures + 1))
  fi
}
program=("$@")
for _ in $(seq "$starts"); do
  attempt "DISPLAY unset" yes -u DISPLAY
  attempt "DISPLAY empty" yes DISPLAY=
  attempt "DISPLAY=$nobody" no DISPLAY="$nobody"
  attempt "DISPLAY=$nobody, SDL_VIDEODRIVER=x11" no DISPLAY="$nobody" SDL_VIDEODRIVER=x11
done
[ "$failures" -eq 0 ]
