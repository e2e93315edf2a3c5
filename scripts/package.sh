#!/usr/bin/env bash
# Builds the Debian package dist/m2-station_VERSION_ARCH.deb from debian/
# (debhelper): the station, m2-bench and m2-report with Debian's hardening
# flags, tests off. The sources are copied to build-package/ first, since
# dpkg-buildpackage writes its results beside the tree it builds.
# Install the package with: apt-get install ./dist/m2-station_*.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" package
build=$top/build-package

rm -rf "$build"
mkdir -p "$build/src"
(cd "$top" && tar -c --exclude='./build*' --exclude=./dist --exclude=./.git .) | tar -x -C "$build/src"
(cd "$build/src" && dpkg-buildpackage -b -us -uc -j"$(nproc)" >"$build/build.log" 2>&1) || {
  tail -40 "$build/build.log" >&2
  echo "package.sh: the build failed; all of it is in $build/build.log" >&2
  exit 1
}

mkdir -p "$top/dist"
rm -f "$top"/dist/m2-station_*.deb
mv "$build"/m2-station_*.deb "$top/dist/"
ls "$top"/dist/m2-station_*.deb
