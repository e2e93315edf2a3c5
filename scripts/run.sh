#!/usr/bin/env bash
# Builds the station and starts it in this terminal on the simulated bench.
# The station runs in run/ (its data files go to run/data/); a PLATFORM.INI
# or IEEE488.INI placed in run/ is read from there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" station
cmake -S "$top" -B "$top/build" -DM2_SANITIZE=OFF -DM2_BUILD_TESTS=OFF -DM2_BUILD_REPORT=OFF -DM2_MANUALS=OFF >/dev/null
cmake --build "$top/build" --target m2 -j"$(nproc)" >/dev/null
mkdir -p "$top/run/data"
cd "$top/run"
exec "$top/build/m2"
