#!/usr/bin/env bash
# Every program answers --version with its name and the project's version, --help with its usage
# on standard output, and refuses an option it does not know (status 2, the option named on
# standard error, nothing on standard output).
#
#   program-options.sh VERSION PROGRAM...
set -uo pipefail
version=$1
shift
failures=0
check() {
  local program=$1 what=$2
  shift 2
  if ! "$@"; then
    echo "FAIL $(basename "$program"): $what" >&2
    failures=$((failures + 1))
  fi
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for program in "$@"; do
  name=$(basename "$program")
  out=$scratch/out err=$scratch/err

  "$program" --version >"$out" 2>"$err"
  status=$?
  check "$program" "--version exits 0 (got $status)" test "$status" -eq 0
  check "$program" "--version prints \"$name $version\" (got \"$(cat "$out")\")" test "$(cat "$out")" = "$name $version"

  "$program" --help >"$out" 2>"$err"
  status=$?
  check "$program" "--help exits 0 (got $status)" test "$status" -eq 0
  check "$program" "--help starts with its usage" grep -q "^usage: $name" "$out"
  check "$program" "--help writes nothing to standard error" test ! -s "$err"

  "$program" --no-such-option </dev/null >"$out" 2>"$err"
  status=$?
  check "$program" "an unknown option exits 2 (got $status)" test "$status" -eq 2
  check "$program" "an unknown option is named on standard error" grep -q -- "--no-such-option" "$err"
  check "$program" "an unknown option prints nothing on standard output" test ! -s "$out"
done
exit $((failures > 0))
