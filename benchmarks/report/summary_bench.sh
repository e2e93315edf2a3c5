#!/usr/bin/env bash
# Figures for m2-report's summary: records per second over a generated file of
# 1,000,000 records (and of 100,000, to show that memory does not grow with the
# file), best of three runs, with the peak resident memory of each size: the
# text summary (both passes: runs, capability, run rules, Pareto, false fails),
# then the same with the HTML report, the JSON document and the CSV files.
# Builds an optimised m2-report in build-bench/ first.
#   benchmarks/report/summary_bench.sh [RECORDS...]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DM2_BUILD_TESTS=ON -DM2_BUILD_REPORT=ON >/dev/null
cmake --build "$top/build-bench" --target m2-report m2-report-lot -j8 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(100000 1000000)
for n in "${sizes[@]}"; do
  "$top/build-bench/m2-report-lot" "$work/lot.dat" "$n" 7
  for mode in summary exports; do
    args=()
    [ "$mode" = exports ] && args=(--html "$work/r.html" --csv "$work/csv" --json)
    best=""
    peak=0
    for _ in 1 2 3; do
      # One core, as the goal says; the tool is single-threaded anyway.
      taskset -c "$(( $(nproc) - 1 ))" /usr/bin/time -f '%e %M' -o "$work/time" \
        "$top/build-bench/m2-report" "${args[@]}" "$work/lot.dat" > /dev/null
      read -r secs kib < "$work/time"
      if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; fi
      [ "$kib" -gt "$peak" ] && peak=$kib
    done
    awk -v n="$n" -v s="$best" -v kib="$peak" -v bytes="$(stat -c %s "$work/lot.dat")" -v mode="$mode" 'BEGIN{
      if (s <= 0) s = 0.005
      printf "%9d records (%5.1f MB), %-7s: %6.2f s, %10.0f records/s, peak memory %6.1f MiB\n",
        n, bytes / 1e6, mode, s, n / s, kib / 1024 }'
  done
done
