#!/usr/bin/env bash
# The package's systemd units are locked down: systemd-analyze rates each at
# an exposure of 2.5 at most (0 is shut tight, 10 wide open), and prints the
# figure of each.
#   units_security.sh UNIT_FILE...
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "units_security.sh: no systemd-analyze"; exit 77; }
status=0
for unit in "$@"; do
  # --threshold is in tenths: 25 is an exposure of 2.5.
  out=$(systemd-analyze security --offline=yes --threshold=25 "$unit" 2>&1) || status=1
  grep 'Overall exposure level' <<<"$out" || { echo "$unit: $out"; status=1; }
done
[ $status -eq 0 ] || echo "FAIL: a unit is rated above 2.5 (systemd-analyze security --offline=yes UNIT lists why)" >&2
exit $status
