#!/usr/bin/env bash
# The HTML report of a generated lot in a real browser: the page is
# self-contained, holds per item a histogram, a run chart and the individuals
# and moving-range charts with their lines labelled in the margin, and the
# Pareto of failing items; headless Chromium renders it to a screenshot, and
# a page with a UTF-8 item name to its DOM. Without Chromium the test is
# skipped (status 77), except in CI, where it must run.
#   html_chromium.sh M2_REPORT M2_REPORT_LOT OUTDIR
set -euo pipefail
report=$1 lot=$2 out=$3
rm -rf "$out" && mkdir -p "$out"

"$lot" "$out/lot.dat" 4000 11
"$report" --quiet --html "$out/report.html" "$out/lot.dat"

fail() { echo "FAIL: $*" >&2; exit 1; }
# Item lines: from line 5 of the header to its closing empty line.
items=$(awk '{ sub(/\r$/, "") } NR > 4 && $0 == "" { exit } NR > 4 { n++ } END { print n + 0 }' "$out/lot.dat")
[ "$items" -eq 6 ] || fail "the generated lot should list 6 items, found $items"
hist=$(grep -o '<svg class="histogram"' "$out/report.html" | wc -l)
run=$(grep -o '<svg class="runchart"' "$out/report.html" | wc -l)
[ "$hist" -eq "$items" ] || fail "$hist histograms for $items items"
[ "$run" -eq "$items" ] || fail "$run run charts for $items items"
ichart=$(grep -o '<svg class="ichart"' "$out/report.html" | wc -l)
mrchart=$(grep -o '<svg class="mrchart"' "$out/report.html" | wc -l)
[ "$ichart" -eq "$items" ] || fail "$ichart individuals charts for $items items"
[ "$mrchart" -eq "$items" ] || fail "$mrchart moving-range charts for $items items"
[ "$(grep -o '<svg class="pareto"' "$out/report.html" | wc -l)" -eq 1 ] || fail "no Pareto chart"
for word in '<script' 'src=' 'href=' '@import' 'url('; do
  ! grep -qi -- "$word" "$out/report.html" || fail "the page refers to something outside it ($word)"
done
for label in 'Supply Voltage [V]' 'Osc Frequency [MHZ]' 'high 24.800' 'low 430.000' 'test number' \
             'UCL' 'LCL' 'MR-bar' 'Failing items (Pareto)' 'False fails' 'Ppk'; do
  grep -qF "$label" "$out/report.html" || fail "no \"$label\" on the page"
done

# The labels of the centre and control lines stand past the lines' right end,
# in the margin, not on the points.
levels=$(grep -o 'x2="[0-9.]*" y2="[0-9.]*" class="\(centre\|control\)"/><text x="[0-9.]*"' "$out/report.html" \
  | sed 's/x2="\([0-9.]*\)".*<text x="\([0-9.]*\)"/\1 \2/')
[ "$(echo "$levels" | wc -l)" -eq $((items * 5)) ] || fail "not 5 labelled centre and control lines per item"
echo "$levels" | awk '$2 <= $1 { bad++ } END { exit bad > 0 }' || fail "a centre or control label stands on the plot"

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  [ "${CI:-}" = true ] && fail "Chromium is not installed (scripts/deps.sh installs it when CI=true)"
  echo "SKIP: Chromium is not installed; scripts/deps.sh installs it when CI=true"
  exit 77
fi
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$out/profile"
       --screenshot="$out/report.png" --window-size=1200,3000)
# Chromium refuses to run as root inside its sandbox.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
timeout 120 "$browser" "${flags[@]}" "file://$out/report.html" > "$out/chromium.log" 2>&1 \
  || { cat "$out/chromium.log" >&2; fail "Chromium did not render the page"; }

[ -f "$out/report.png" ] || fail "no screenshot"
sig=$(od -An -tx1 -N8 "$out/report.png" | tr -d ' \n')
[ "$sig" = 89504e470d0a1a0a ] || fail "the screenshot is not a PNG"
dims=$(od -An -tu1 -j16 -N8 "$out/report.png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
[ "$dims" = 1200x3000 ] || fail "the screenshot is $dims, not 1200x3000"
size=$(stat -c %s "$out/report.png")
# A blank or error page compresses to a few kilobytes; the tables and charts do not.
[ "$size" -gt 100000 ] || fail "the screenshot is only $size bytes: nothing drawn?"
# A description in UTF-8 reaches the rendered page as the same characters: the
# page passes it and declares its charset. The DOM comes back in UTF-8.
sed '1,12s/Signal    /Spannung \xc3\x84\xe2\x82\xac/' "$out/lot.dat" > "$out/utf8.dat"
grep -q $'Spannung \xc3\x84\xe2\x82\xac' "$out/utf8.dat" || fail "the item name was not replaced in utf8.dat"
"$report" --quiet --html "$out/utf8.html" "$out/utf8.dat"
timeout 120 "$browser" "${flags[@]/--screenshot=*/--dump-dom}" "file://$out/utf8.html" > "$out/utf8.dom" 2> "$out/chromium-dom.log" \
  || { cat "$out/chromium-dom.log" >&2; fail "Chromium did not render the page with a UTF-8 description"; }
grep -qF $'Item 6: Spannung \xc3\x84\xe2\x82\xac [mV]' "$out/utf8.dom" \
  || fail "the UTF-8 description is not on the rendered page: $(grep -o 'Item 6: [^<]*' "$out/utf8.dom" | head -1)"

echo "screenshot $out/report.png: $dims, $size bytes; $hist histograms, $run run charts, $ichart I and $mrchart MR charts"
