#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs the whole suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build-test" -DM2_SANITIZE=ON -DM2_BUILD_TESTS=ON -DM2_BUILD_REPORT=ON -DM2_NETWORK_BOARDS=ON >/dev/null
cmake --build "$top/build-test" -j"$(nproc)"
ctest --test-dir "$top/build-test" --output-on-failure -j"$(nproc)"
