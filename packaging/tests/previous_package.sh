#!/usr/bin/env bash
# The package of the previous release, 1.0.0 (commit 6d3cba0, built with
# CPack), made from this checkout's history by that release's own
# scripts/package.sh, for the upgrade test of clean_root_test.sh. Prints the
# package's path. Needs the history down to that commit (a full clone, or a
# shallow one whose origin has it); without it, says so and exits 77.
#   previous_package.sh WORK
set -euo pipefail
work=$1
commit=6d3cba033159cda3d511966c9643caf869b43d3c
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
# A shallow clone (as some CI checkouts are) is deepened from its origin first.
if ! git -C "$top" cat-file -e "$commit^{commit}" 2>/dev/null &&
  [ "$(git -C "$top" rev-parse --is-shallow-repository)" = true ]; then
  git -C "$top" fetch --quiet --unshallow >&2 || true
fi
git -C "$top" cat-file -e "$commit^{commit}" 2>/dev/null || {
  echo "SKIP: this clone lacks commit ${commit:0:7}, the previous release, which the upgrade test builds, and could not fetch it: clone it whole (not --depth)" >&2
  exit 77
}
rm -rf "$work" && mkdir -p "$work/src"
git -C "$top" archive "$commit" | tar -x -C "$work/src"
(cd "$work/src" && scripts/package.sh) >"$work/build.log" 2>&1 || {
  tail -30 "$work/build.log" >&2
  fail "the previous release's package did not build; all of it is in $work/build.log"
}
ls "$work"/src/dist/m2-station_*.deb
