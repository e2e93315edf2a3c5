#!/usr/bin/env bash
# The programs as installed under PREFIX (/usr for the package): their
# versions without a terminal, m2 refusing an argument, the manual pages
# found by man, and the station and m2-report at work (station_check.py).
#   installed_check.sh PREFIX VERSION
set -euo pipefail
prefix=$1 version=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

for p in m2 m2-bench m2-report m2-station-setup; do
  out=$("$prefix/bin/$p" --version </dev/null) || fail "$p --version: status $?"
  [ "$out" = "$p $version" ] || fail "$p --version printed '$out', expected '$p $version'"
done
status=0; "$prefix/bin/m2" --bogus </dev/null >/dev/null 2>"${TMPDIR:-/tmp}/m2-bogus.$$" || status=$?
grep -q '^usage: m2 ' "${TMPDIR:-/tmp}/m2-bogus.$$" || fail "m2 --bogus gave no usage"
rm -f "${TMPDIR:-/tmp}/m2-bogus.$$"
[ $status -eq 2 ] || fail "m2 --bogus: status $status, expected 2"

# man looks in PREFIX's pages first, so a staged installation is found too.
for page in m2 m2-bench m2-report m2-station-setup "5 m2.ini"; do
  # shellcheck disable=SC2086 # "5 m2.ini" is a section and a name
  found=$(MANPATH="$prefix/share/man:" man -w $page) || fail "man -w $page finds nothing"
  [[ $found == "$prefix/share/man/"* ]] || fail "man -w $page gives $found, not the one under $prefix"
done

python3 "$here/station_check.py" "$prefix" "$here/../../tests/e2e"
echo "installed under $prefix: versions, refusal, manual pages, station and report"
