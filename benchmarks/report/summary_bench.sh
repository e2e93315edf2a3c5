#!/usr/bin/env bash
# Figures for m2-report's summary over generated files of 1,000,000 and
# 10,000,000 records (or the counts given), each timed five times pinned
# with taskset, min/median/max: the text summary with every figure on (runs,
# capability, control limits and run rules, Pareto, false fails), then the
# same with the HTML report, the JSON document and the CSV files; beside
# them, on the same file and core, a minimal awk that sums the six value
# columns of each record and wc -l, and the ratio of awk's median to
# m2-report's. m2-report parses a large file in parallel and works out the
# items' control charts side by side, so it is timed on one core and on
# eight; the others on one. Peak memory is the largest of the runs. Then the
# run rules' false alarms: the share of the points of a stable lot of
# 50,000 records that the default rules flag, and all four.
# Builds an optimised m2-report in build-bench/ first; the lots go to a
# temporary folder (TMPDIR), 72 bytes a record.
#   benchmarks/report/summary_bench.sh [RECORDS...]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DM2_BUILD_TESTS=ON -DM2_BUILD_REPORT=ON >/dev/null
cmake --build "$top/build-bench" --target m2-report m2-report-lot -j6 >/dev/null
report=$top/build-bench/m2-report lot=$top/build-bench/m2-report-lot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000000 10000000)
last=$(( $(nproc) - 1 ))
one="$last" eight="$(( last > 7 ? last - 7 : 0 ))-$last"

# Five runs of a command on the given cores: min, median and max seconds in
# $times, the median in $median, the peak KiB in $peak.
five_runs() {
  local cores=$1; shift
  local all=() kib
  peak=0
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    taskset -c "$cores" /usr/bin/time -f '%M' -o "$work/time" "$@" > /dev/null
    end=$(date +%s%N)
    read -r kib < "$work/time"
    all+=("$(( (end - start) / 1000 ))")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  read -r times median < <(printf '%s\n' "${all[@]}" | sort -n | awk '{ t[NR] = $1 / 1e6 }
    END { printf "%.3f/%.3f/%.3f %s\n", t[1], t[3], t[5], t[3] }')
}
line() { # what, cores, records, bytes
  awk -v what="$1" -v cores="$2" -v n="$3" -v bytes="$4" -v t="$times" -v m="$median" -v kib="$peak" \
      -v awk_m="${awk_median:-0}" -v wc_m="${wc_median:-0}" 'BEGIN{
    x = awk_m > 0 ? sprintf("%5.2fx awk", awk_m / m) : ""
    x = x (wc_m > 0 ? sprintf(", %5.1fx the time of wc -l", m / wc_m) : "")
    printf "%9d records (%6.1f MB) %-18s %-7s %-20s s %9.0f records/s  peak %6.1f MiB  %s\n",
      n, bytes / 1e6, what, cores, t, n / m, kib / 1024, x }'
}
echo "min/median/max of 5 runs"
for n in "${sizes[@]}"; do
  "$lot" "$work/lot.dat" "$n" 7
  bytes=$(stat -c %s "$work/lot.dat")
  awk_median="" wc_median=""
  five_runs "$one" awk '$1 ~ /^d=/ { for (i = NF - 6; i < NF; i++) s[i] += $i } END { for (i in s) print s[i] }' "$work/lot.dat"
  line "awk, 6 sums" "1 core" "$n" "$bytes"
  awk_median=$median
  five_runs "$one" wc -l "$work/lot.dat"
  line "wc -l" "1 core" "$n" "$bytes"
  wc_median=$median
  for mode in summary exports; do
    args=()
    [ "$mode" = exports ] && args=(--html "$work/r.html" --csv "$work/csv" --json)
    for cores in "$one" "$eight"; do
      five_runs "$cores" "$report" "${args[@]}" "$work/lot.dat"
      line "m2-report $mode" "$([ "$cores" = "$one" ] && echo "1 core" || echo "8 cores")" "$n" "$bytes"
    done
  done
  rm -f "$work/lot.dat"
done

# False alarms: a lot of stable normal values (and the generator's rare
# silent instrument, a true signal) of 50,000 records.
"$lot" "$work/stable.dat" 50000 11
for rules in default all; do
  args=()
  [ "$rules" = all ] && args=(--rules all)
  "$report" --json "${args[@]}" "$work/stable.dat" | python3 -c '
import json, sys
d = json.load(sys.stdin)
# The control rows go with the items of the total, one for one.
shares = [(c["number"], 100 * c["flagged"] / i["finite_values"]) for c, i in zip(d["control"], d["total"]["items"])]
print("false alarms, rules %s (%s): %s; at most %.2f%% of the points" % (sys.argv[1], ",".join(d["run_rules"]),
      ", ".join("item %d %.2f%%" % s for s in shares), max(s[1] for s in shares)))' "$rules"
done
