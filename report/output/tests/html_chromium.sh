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
             'UCL' 'LCL' 'MR~' 'Failing items (Pareto)' 'False fails' 'Ppk'; do
  grep -qF "$label" "$out/report.html" || fail "no \"$label\" on the page"
done

# The labels of the centre and control lines stand past the lines' right end,
# in the margin, not on the points.
line_ends=$(grep -o 'x2="[0-9.]*" y2="[0-9.]*" class="\(centre\|control\)"' "$out/report.html" | sed 's/x2="\([0-9.]*\)".*/\1/')
label_xs=$(grep -o '<text x="[0-9.]*" y="[0-9.]*" text-anchor="start" class="\(centre\|control\)"' "$out/report.html" \
  | sed 's/<text x="\([0-9.]*\)".*/\1/')
[ "$(echo "$line_ends" | wc -l)" -eq $((items * 5)) ] || fail "not 5 centre and control lines per item"
[ "$(echo "$label_xs" | wc -l)" -eq $((items * 5)) ] || fail "not 5 centre and control labels per item"
awk -v ends="$line_ends" 'BEGIN { n = split(ends, e, "\n"); for (i = 1; i <= n; i++) if (e[i] > right) right = e[i] }
  $1 <= right { bad++ } END { exit bad > 0 }' <<< "$label_xs" || fail "a centre or control label stands on the plot"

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

# No two labels of a chart overlap and none runs past its chart, on the lot's
# page and on one where item 1 has a dropout to 0.000 and an overload and
# item 6's limits lie close together amid its spread; there the I and MR
# charts keep to their control limits and the items' low and high limits,
# and count what lies beyond.
awk '{ if (NR == 10) sub(/50\.000   20\.000/, "35.100   34.900")
       if (NR == 300 || NR == 2000) sub(/   24\.[0-9][0-9][0-9] /, NR == 300 ? "    0.000 " : " 123457.000 ") } 1' \
  "$out/lot.dat" > "$out/wild.dat"
[ "$(grep -c -e '    0\.000 ' -e ' 123457\.000 ' "$out/wild.dat")" -eq 2 ] || fail "the wild readings were not planted"
grep -q '35.100   34.900' "$out/wild.dat" || fail "item 6's limits were not narrowed"
"$report" --quiet --html "$out/wild.html" "$out/wild.dat"
grep -qF '1 below and 1 above the range shown, drawn at its edge' "$out/wild.html" \
  || fail "the individuals chart does not count the dropout and the overload beyond its range"
grep -qF 'wild.dat:300: d=' "$out/wild.html" || fail "the page does not list the dropout as wild"
here=$(cd "$(dirname "$0")" && pwd)
for page in report wild; do
  { sed '/<\/body>/d; /<\/html>/d' "$out/$page.html"; printf '<script>\n'; cat "$here/label_boxes.js"
    printf '</script></body></html>\n'; } > "$out/$page-check.html"
  timeout 120 "$browser" "${flags[@]/--screenshot=*/--dump-dom}" "file://$out/$page-check.html" > "$out/$page-check.dom" \
    2> "$out/chromium-check.log" || { cat "$out/chromium-check.log" >&2; fail "Chromium did not lay out $page-check.html"; }
  python3 - "$out/$page-check.dom" <<'PY' || fail "labels overlap on $page.html"
import html, re, sys
m = re.search(r'<pre id="label-check">(.*?)</pre>', open(sys.argv[1], encoding="utf-8").read(), re.S)
assert m, "the check did not run"
lines = html.unescape(m.group(1)).strip().split("\n")
checked = int(lines[0].split(": ")[1])
assert checked > 100, f"only {checked} labels checked"
for l in lines[1:]:
    print(l, file=sys.stderr)
sys.exit(1 if lines[1:] else 0)
PY
done

echo "screenshot $out/report.png: $dims, $size bytes; $hist histograms, $run run charts, $ichart I and $mrchart MR charts"
