#!/usr/bin/env bash
# Figures for m2-report's summary over a generated file of 1,000,000 records
# (and of 100,000, to show what memory grows with), best of three runs each:
# the text summary with every figure on (runs, capability, control limits and
# run rules, Pareto, false fails), then the same with the HTML report, the JSON
# document and the CSV files; beside them, on the same file, a minimal awk
# that sums the six value columns of each record and wc -l. m2-report works
# out the items' control charts side by side and parses a large file's
# records in parallel, so it is timed on one core, on four and on eight; the
# others on one.
# Builds an optimised m2-report in build-bench/ first.
#   benchmarks/report/summary_bench.sh [RECORDS...]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DM2_BUILD_TESTS=ON -DM2_BUILD_REPORT=ON >/dev/null
cmake --build "$top/build-bench" --target m2-report m2-report-lot -j6 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(100000 1000000)
last=$(( $(nproc) - 1 ))
one="$last" four="$(( last > 3 ? last - 3 : 0 ))-$last" eight="$(( last > 7 ? last - 7 : 0 ))-$last"

# best SECONDS and peak KIB of three runs of a command on the given cores.
best_of_three() {
  local cores=$1; shift
  best="" peak=0
  for _ in 1 2 3; do
    taskset -c "$cores" /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null
    read -r secs kib < "$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; fi
    if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
  done
}
line() { # what, cores, records, bytes
  awk -v what="$1" -v cores="$2" -v n="$3" -v bytes="$4" -v s="$best" -v kib="$peak" -v awk_s="${awk_best:-0}" 'BEGIN{
    if (s <= 0) s = 0.005
    x = awk_s > 0 ? sprintf("%5.2fx awk", awk_s / s) : ""
    printf "%9d records (%5.1f MB) %-17s %-7s %6.2f s %10.0f records/s  peak %6.1f MiB  %s\n",
      n, bytes / 1e6, what, cores, s, n / s, kib / 1024, x }'
}
for n in "${sizes[@]}"; do
  "$top/build-bench/m2-report-lot" "$work/lot.dat" "$n" 7
  bytes=$(stat -c %s "$work/lot.dat")
  awk_best=""
  best_of_three "$one" awk '$1 ~ /^d=/ { for (i = NF - 6; i < NF; i++) s[i] += $i } END { for (i in s) print s[i] }' "$work/lot.dat"
  line "awk, 6 sums" "1 core" "$n" "$bytes"
  awk_best=$best
  best_of_three "$one" wc -l "$work/lot.dat"
  line "wc -l" "1 core" "$n" "$bytes"
  for mode in summary exports; do
    args=()
    [ "$mode" = exports ] && args=(--html "$work/r.html" --csv "$work/csv" --json)
    for cores in "$one" "$four" "$eight"; do
      best_of_three "$cores" "$top/build-bench/m2-report" "${args[@]}" "$work/lot.dat"
      line "m2-report $mode" "$([ "$cores" = "$one" ] && echo "1 core" || { [ "$cores" = "$four" ] && echo "4 cores" || echo "8 cores"; })" "$n" "$bytes"
    done
  done
done
