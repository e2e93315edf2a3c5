#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs the whole suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build-test" -DM2_SANITIZE=ON >/dev/null
cmake --build "$top/build-test" -j"$(nproc)"
ctest --test-dir "$top/build-test" --output-on-failure -j"$(nproc)"
