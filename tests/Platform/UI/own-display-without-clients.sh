#!/usr/bin/env bash
# on-own-display.sh with a server that names a display but takes no client: it gives up, shows
# the server's log and says which display took none, without running the command.
#
#   own-display-without-clients.sh ON-OWN-DISPLAY
set -uo pipefail
script=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
cat >"$fake/Xvfb" <<'SERVER'
#!/bin/sh
echo "fake server: listening nowhere" >&2
echo 4791 >&5
exec sleep 120
SERVER
chmod +x "$fake/Xvfb"
err=$fake/err
PATH="$fake:$PATH" ON_OWN_DISPLAY_PATIENCE_S=2 "$script" 640x480x24 touch "$fake/ran" 2>"$err"
status=$?
cat "$err" >&2
fail=0
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, not 1" >&2; fail=1; }
grep -qx "fake server: listening nowhere" "$err" || { echo "FAIL: the server's log was not shown" >&2; fail=1; }
grep -qx "on-own-display: display :4791 accepts no client" "$err" || { echo "FAIL: no word of the display" >&2; fail=1; }
[ ! -e "$fake/ran" ] || { echo "FAIL: the command ran" >&2; fail=1; }
exit "$fail"
