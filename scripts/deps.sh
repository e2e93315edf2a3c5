#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# As root it runs apt-get; otherwise it prints the command to run.
#   deps.sh          everything: the station, m2-report, m2-bench and the tests
#   deps.sh station  what the station with its network boards builds from
#   deps.sh package  what scripts/package.sh needs: Debian's packaging tools
#                    and the Build-Depends of debian/control
set -euo pipefail

group=${1:-all}
case $group in
  all | station | package) ;;
  *) echo "usage: deps.sh [station | package]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake pkg-config
  libncurses-dev libinih-dev libasound2-dev
  libtirpc-dev rpcsvc-proto libmodbus-dev
)
if [ "$group" = package ]; then
  packages+=(dpkg-dev debhelper lintian man-db)
  # The package's tests in .ci/run: piuparts, and a clean root of its own.
  if [ "${CI:-}" = true ]; then
    packages+=(piuparts mmdebstrap)
  fi
fi
if [ "$group" = all ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    tmux python3 man-db pandoc iproute2
    libsqlite3-dev libpq-dev libmicrohttpd-dev zlib1g-dev sqlite3 postgresql-client
    rpcbind mbpoll python3-pyvisa python3-pyvisa-py lxi-tools
    pulseaudio pulseaudio-utils libasound2-plugins
    postgresql chromium
  )
fi
# m2-report's tests also drive a Prometheus server that scrapes the
# dashboard; they skip without it on a developer's machine, but CI must run them.
if [ "${CI:-}" = true ] && [ "$group" = all ]; then
  packages+=(prometheus)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The package's build needs what debian/control says, and only that.
top=$(cd "$(dirname "$0")/.." && pwd)
build_deps=no
if [ "$group" = package ] && ! (cd "$top" && dpkg-checkbuilddeps) >/dev/null 2>&1; then
  build_deps=yes
fi
[ ${#missing[@]} -eq 0 ] && [ $build_deps = no ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  [ $build_deps = no ] || DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq "$top"
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  [ $build_deps = no ] || echo "and the Build-Depends of debian/control: sudo apt-get build-dep $top" >&2
  exit 1
fi
