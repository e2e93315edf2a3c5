#!/usr/bin/env bash
# Builds the Debian package dist/m2-station_VERSION_ARCH.deb: the station,
# m2-bench and m2-report in Release with Debian's hardening flags, tests off,
# in build-package/. Install it with: apt-get install ./dist/m2-station_*.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" package
build=$top/build-package

# Debian's compiler and linker flags (hardening included); CMake reads
# CXXFLAGS and LDFLAGS, not CPPFLAGS, so the preprocessor's go in front.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS
# The changelog's date: the last commit's, so that a rebuild gives the same one.
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH

# A fresh folder each time: the flags above are read only when CMake first runs.
rm -rf "$build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DM2_BUILD_TESTS=OFF -DM2_BUILD_REPORT=ON -DM2_NETWORK_BOARDS=ON -DM2_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)

mkdir -p "$top/dist"
rm -f "$top"/dist/m2-station_*.deb
mv "$build"/m2-station_*.deb "$top/dist/"
ls "$top"/dist/m2-station_*.deb
