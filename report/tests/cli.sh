#!/usr/bin/env bash
# m2-report as a command: its exit status, where its messages go, and that a
# bad file among good ones still leaves a report of the good ones.
#   cli.sh M2_REPORT M2_REPORT_LOT OUTDIR
set -euo pipefail
report=$1 lot=$2 out=$3
rm -rf "$out" && mkdir -p "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$lot" "$out/good.dat" 300 5
status=0; "$report" "$out/good.dat" > "$out/o" 2> "$out/e" || status=$?
[ $status -eq 0 ] || fail "clean input gave status $status"
[ ! -s "$out/e" ] || fail "clean input gave messages: $(cat "$out/e")"
grep -q '300 records' "$out/o" || fail "no record count in the summary"

printf 'not a data file\r\n' > "$out/bad.dat"
head -c -25 "$out/good.dat" > "$out/cut.dat"
status=0; "$report" "$out/missing.dat" "$out/bad.dat" "$out/cut.dat" "$out/good.dat" > "$out/o" 2> "$out/e" || status=$?
[ $status -eq 1 ] || fail "bad input gave status $status, not 1"
grep -q "^$out/missing.dat: cannot open: No such file" "$out/e" || fail "the missing file is not named: $(cat "$out/e")"
grep -q "^$out/bad.dat:1: no header" "$out/e" || fail "the file without header is not refused: $(cat "$out/e")"
grep -q "^$out/cut.dat:[0-9]*: the file ends inside this record" "$out/e" || fail "the cut record is not told: $(cat "$out/e")"
grep -q '== all 4 files' "$out/o" && fail "files not read are counted in the total"
grep -q '== all 2 files' "$out/o" || fail "no total over the two files read"
grep -q '599 records' "$out/o" || fail "the total is not 300 + 299 records: $(grep records "$out/o")"

# One rule in every mode: a missing or refused file among good ones is 1,
# and the good one is still summarised, written and imported.
for mode in "" --json --quiet "--html $out/m.html" "--csv $out/mcsv" "--db $out/m.sqlite"; do
  rm -f "$out/m.sqlite"
  # shellcheck disable=SC2086
  status=0; "$report" $mode "$out/missing.dat" "$out/bad.dat" "$out/good.dat" > "$out/o" 2> "$out/e" || status=$?
  [ $status -eq 1 ] || fail "a missing and a refused file with ${mode:-no option} gave status $status, not 1"
done
grep -q 'import: 300 new records from 1 file, 2 not imported' "$out/o" || fail "the good file was not imported: $(cat "$out/o")"
status=0; "$report" "$out/good.dat" > /dev/full 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "a summary that could not be written gave status $status, not 2"
grep -q 'cannot write the summary: No space left' "$out/e" || fail "no message for the unwritten summary: $(cat "$out/e")"
status=0; "$report" "$out/good.dat" >&- 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "a summary to a closed stdout gave status $status, not 2"
grep -q 'cannot write the summary' "$out/e" || fail "no message for the closed stdout: $(cat "$out/e")"
status=0; "$report" "$out" "$out/good.dat" > "$out/o" 2> "$out/e" || status=$?
[ $status -eq 1 ] || fail "a directory as input gave status $status, not 1"
[ "$(wc -l < "$out/e")" -eq 1 ] || fail "a directory as input gave more than one message: $(cat "$out/e")"
grep -q "^$out: is a directory" "$out/e" || fail "the directory is not named as one: $(cat "$out/e")"

# JSON: one document on stdout and no text; its figures are the text summary's.
status=0; "$report" --json --csv "$out/csv" "$out/good.dat" "$out/cut.dat" > "$out/j" 2> "$out/e" || status=$?
[ $status -eq 1 ] || fail "--json over a cut file gave status $status, not 1"
python3 - "$out/j" "$out/csv/records.csv" <<'PY' || fail "the JSON document does not hold the summary"
import csv, json, sys
d = json.load(open(sys.argv[1]))
assert d["devices_counted"] == "per_run"
# In the natural order of their names, not the command line's.
assert [f["records"] for f in d["files"]] == [299, 300], [f["records"] for f in d["files"]]
assert d["total"]["records"] == 599 and d["total"]["files"] == 2
f = d["files"][0]
assert len(f["items"]) == 6 and f["items"][0]["description"] == "Supply Voltage"
assert f["runs"] == 1 and f["run_starts"][0]["kind"] == "header"
assert len(d["control"]) == 6 and d["control"][0]["limits"]["ucl"] > d["control"][0]["limits"]["lcl"]
rows = list(csv.reader(open(sys.argv[2], newline="")))
assert len(rows) == 1 + 599, len(rows)
PY
grep -q '^m2-report:' "$out/j" && fail "--json also printed the text summary"
status=0; "$report" --json "$out/good.dat" > /dev/full 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "a JSON document that could not be written gave status $status, not 2"
status=0; "$report" --csv "$out/good.dat/dir" "$out/good.dat" > /dev/null 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "a CSV folder that cannot be made gave status $status, not 2"
"$report" --no-runs "$out/good.dat" > "$out/o"
grep -q 'known by number over the whole file' "$out/o" || fail "--no-runs does not say its rule"

status=0; "$report" --bogus "$out/good.dat" > /dev/null 2>&1 || status=$?
[ $status -eq 2 ] || fail "an unknown option gave status $status, not 2"
status=0; "$report" --html /nonexistent/dir/r.html "$out/good.dat" > /dev/null 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "an HTML report that cannot be written gave status $status, not 2"
grep -q 'r.html: cannot create' "$out/e" || fail "no message for the HTML report: $(cat "$out/e")"
for uri in postgresql://nobody:s3cret@127.0.0.1:1/none "postgresql://nobody@127.0.0.1:1/none?password=s3cret"; do
  status=0; "$report" --quiet --db "$uri" "$out/good.dat" > /dev/null 2> "$out/e" || status=$?
  [ $status -eq 2 ] || fail "an unreachable database gave status $status, not 2"
  grep -q 'cannot connect' "$out/e" || fail "no message for the database: $(cat "$out/e")"
  grep -q 's3cret' "$out/e" && fail "the password is shown: $(cat "$out/e")"
done
# A password on the command line is seen by every local user: a warning for
# it, none for a URI without one or for the same URI from a file. Each case:
# whether a warning is expected, then the arguments.
echo "postgresql://nobody:s3cret@127.0.0.1:1/none" > "$out/db-uri"
while read -r warned args; do
  # shellcheck disable=SC2086 # the arguments of the case
  "$report" --quiet $args "$out/good.dat" > /dev/null 2> "$out/e" || true
  grep -q 'cannot connect' "$out/e" || fail "$args: no message for the database: $(cat "$out/e")"
  got=no; grep -q 'warning: the password in the --[a-z]* URI is seen by every local user' "$out/e" && got=yes
  [ $got = "$warned" ] || fail "$args: warning $got, expected $warned: $(cat "$out/e")"
  grep -q 's3cret' "$out/e" && fail "$args: the password is shown: $(cat "$out/e")"
done <<EOF_CASES
yes --db postgresql://nobody:s3cret@127.0.0.1:1/none
yes --db postgresql://nobody@127.0.0.1:1/none?password=s3cret
no --db postgresql://nobody@127.0.0.1:1/none
no --db-file $out/db-uri
EOF_CASES
status=0; "$report" --from "postgresql://nobody:s3cret@127.0.0.1:1/none" > /dev/null 2> "$out/e" || status=$?
grep -q 'warning: the password in the --from URI' "$out/e" || fail "--from with a password: no warning: $(cat "$out/e")"
: > "$out/empty-uri"
for f in "$out/no-uri" "$out/empty-uri"; do
  status=0; "$report" --db-file "$f" "$out/good.dat" > /dev/null 2> "$out/e" || status=$?
  [ $status -eq 2 ] || fail "--db-file $f gave status $status, not 2"
  grep -q -- "--db-file $f: " "$out/e" || fail "--db-file $f: no message naming it: $(cat "$out/e")"
done
# The follower takes its database from M2_DB when no --db is given.
mkdir -p "$out/follow"
status=0; M2_DB=$out/no-such-dir/line.sqlite "$report" --follow "$out/follow" > /dev/null 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "--follow into M2_DB's unwritable file gave status $status, not 2"
grep -q "database $out/no-such-dir/line.sqlite" "$out/e" || fail "--follow did not take M2_DB: $(cat "$out/e")"
# Without any database, as a unit whose settings file names none: said so.
for args in "--follow $out/follow" --serve; do
  for db in unset empty; do
    status=0
    # shellcheck disable=SC2086 # the arguments of the case
    if [ $db = unset ]; then env -u M2_DB "$report" $args > /dev/null 2> "$out/e" || status=$?
    else M2_DB= "$report" $args > /dev/null 2> "$out/e" || status=$?; fi
    [ $status -eq 2 ] || fail "$args, M2_DB $db: status $status, not 2"
    grep -q -- "^m2-report: ${args%% *} needs a database: --db DEST, --db-file FILE or M2_DB" "$out/e" ||
      fail "$args, M2_DB $db: no message of the missing database: $(cat "$out/e")"
  done
done

status=0; "$report" --from "$out/none.sqlite" > /dev/null 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "--from a missing database gave status $status, not 2"
grep -q 'none.sqlite: No such file' "$out/e" || fail "no message for the missing database: $(cat "$out/e")"
[ ! -e "$out/none.sqlite" ] || fail "--from created the database"
status=0; "$report" --from "$out/none.sqlite" "$out/good.dat" > /dev/null 2>&1 || status=$?
[ $status -eq 2 ] || fail "--from with files gave status $status, not 2"
# An empty station name is refused, not taken for the host's.
status=0; "$report" --db "$out/empty-station.sqlite" --station "" "$out/good.dat" > /dev/null 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "--station '' gave status $status, not 2"
grep -q -- '--station needs a name' "$out/e" || fail "no message for the empty station name: $(cat "$out/e")"
[ ! -e "$out/empty-station.sqlite" ] || fail "--station '' imported"
# No output goes over an input or a station data file: refused before anything
# is read, with the file named; the files are left as they were.
cp "$out/good.dat" "$out/other.dat"
cp "$out/good.dat" "$out/keep"
ln -sf good.dat "$out/link.html"
cd "$out"
refused() { # expected message, then the command's arguments
  local want=$1; shift
  status=0; "$report" "$@" > "$out/o" 2> "$out/e" || status=$?
  [ $status -eq 2 ] || fail "$* gave status $status, not 2"
  grep -qF -- "$want" "$out/e" || fail "$* did not say \"$want\": $(cat "$out/e")"
  grep -q 'records' "$out/o" && fail "$* read the input before refusing"
  cmp -s "$out/good.dat" "$out/keep" && cmp -s "$out/other.dat" "$out/keep" || fail "$* changed a data file"
}
refused "good.dat reads as a station data file" --html good.dat other.dat
refused "--html report.html" --html good.dat other.dat
refused "link.html is the input good.dat" --html link.html good.dat
refused "new.dat is the input new.dat" --html new.dat new.dat good.dat
[ ! -e "$out/new.dat" ] || fail "the page was written under an input's name"
mkdir -p "$out/csvin" && cp "$out/good.dat" "$out/csvin/items.csv"
refused "csvin/items.csv reads as a station data file" --csv csvin good.dat
[ ! -e "$out/csvin/records.csv" ] || fail "records.csv was started before the refusal"
status=0; "$report" good.dat >> good.dat 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "the summary appended to its input gave status $status, not 2"
grep -q 'stdout is the input good.dat' "$out/e" || fail "no message for stdout on the input: $(cat "$out/e")"
status=0; "$report" --json other.dat >> good.dat 2> "$out/e" || status=$?
[ $status -eq 2 ] || fail "the JSON appended to a data file gave status $status, not 2"
grep -q 'stdout reads as a station data file' "$out/e" || fail "no message for stdout on a data file: $(cat "$out/e")"
cmp -s "$out/good.dat" "$out/keep" || fail "the summary went into a data file"
# A log that once began with a data file's text is appended to.
{ head -c 2000 good.dat; printf '\nm2-report: the run of the morning\n'; } > run.log
status=0; "$report" other.dat >> run.log 2> "$out/e" || status=$?
[ $status -eq 0 ] || fail "the summary appended to a log gave status $status: $(cat "$out/e")"
grep -q '== other.dat' run.log || fail "the summary did not reach the log"
cd - > /dev/null

# A FIFO without a writer and a device are refused at once, as --follow refuses them.
mkfifo "$out/pipe.dat"
for input in "$out/pipe.dat" /dev/zero; do
  status=0; timeout 20 "$report" "$input" "$out/good.dat" > "$out/o" 2> "$out/e" || status=$?
  [ $status -eq 1 ] || fail "$input gave status $status, not 1"
  grep -q "^$input: not a regular file (a FIFO, device or socket); skipped" "$out/e" || fail "$input is not refused: $(cat "$out/e")"
  grep -q '300 records' "$out/o" || fail "the good file beside $input was not summarised"
done

# --csv makes the folders it needs.
"$report" --quiet --csv "$out/a/b/c" "$out/good.dat" || fail "--csv into missing folders failed"
[ -s "$out/a/b/c/items.csv" ] || fail "--csv did not make its missing parent folders"

echo "exit statuses and messages as documented"
