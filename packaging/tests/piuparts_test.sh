#!/usr/bin/env bash
# piuparts, Debian's own install, remove and purge tester, on the package in
# a Debian minbase root of its own made from this machine's apt sources.
# Needs root, mmdebstrap, piuparts and the network to the Debian mirror.
#   piuparts_test.sh DEB WORK
set -euo pipefail
deb=$(realpath "$1") work=$2
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "piuparts_test.sh: needs root"; exit 77; }
for tool in mmdebstrap piuparts; do
  command -v "$tool" >/dev/null || { echo "piuparts_test.sh: needs $tool"; exit 77; }
done
rm -rf "$work" && mkdir -p "$work"
"$here/apt_sources.sh" >"$work/sources.list"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mmdebstrap --quiet --variant=minbase "$codename" "$work/base.tar.gz" "$work/sources.list"
piuparts --basetgz="$work/base.tar.gz" --keep-sources-list --distribution="$codename" \
  --log-file="$work/piuparts.log" "$deb" >/dev/null 2>&1 || {
  grep -E 'FAIL|ERROR' "$work/piuparts.log" | head -20 >&2
  echo "FAIL: piuparts; its log: $work/piuparts.log" >&2
  exit 1
}
grep -E 'PASS' "$work/piuparts.log"
