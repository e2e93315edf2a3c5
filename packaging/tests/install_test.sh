#!/usr/bin/env bash
# The installation the package is made of, staged under WORK: every file in
# its place, m2-station-setup making and keeping run folders, then the staged
# programs at work (installed_check.sh).
#   install_test.sh BUILD_DIR WORK VERSION
set -euo pipefail
build=$1 work=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null
stage=$work/stage

doc=usr/share/doc/m2-station
expected=(
  usr/bin/m2 usr/bin/m2-bench usr/bin/m2-report usr/bin/m2-station-setup
  usr/share/man/man1/m2.1.gz usr/share/man/man1/m2-bench.1.gz usr/share/man/man1/m2-report.1.gz
  usr/share/man/man1/m2-station-setup.1.gz usr/share/man/man5/m2.ini.5.gz
  $doc/README.md
  $doc/examples/PLATFORM.INI $doc/examples/IEEE488.INI $doc/examples/LINE1.dat
  usr/share/m2-station/PLATFORM.INI usr/share/m2-station/IEEE488.INI
  lib/systemd/system/m2-bench.service usr/share/m2-station/settings/bench.ini
  usr/share/m2-station/settings/follow.conf usr/share/m2-station/settings/serve.conf
)
for q in "$here"/../../report/queries/*.sql; do expected+=("usr/share/m2-station/queries/$(basename "$q")"); done
for u in "$here"/../../benchsrv/systemd/*.service "$here"/../../report/systemd/*.service; do
  [ -e "$u" ] && expected+=("lib/systemd/system/$(basename "$u")")
done
installed=$(cd "$stage" && find . -type f | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort -u)
[ "$installed" = "$wanted" ] || fail "installed files differ from the expected ones:
$(diff <(echo "$wanted") <(echo "$installed"))"
for f in usr/bin/m2 usr/bin/m2-bench usr/bin/m2-report usr/bin/m2-station-setup; do
  [ -x "$stage/$f" ] || fail "$f is not executable"
done
# bench.ini is m2-bench's to read as it is: every key there, each at its default.
"$stage/usr/bin/m2-bench" --config "$stage/usr/share/m2-station/settings/bench.ini" --no-portmap --vxi11-port 0 \
  --prologix-port 0 --modbus-port 0 --socket-port 0 </dev/null >"$work/bench.log" 2>&1 &
bench=$!
for _ in $(seq 100); do grep -q 'm2-bench: ready' "$work/bench.log" && break; sleep 0.05; done
kill "$bench"; wait "$bench" || true
grep -q 'm2-bench: ready' "$work/bench.log" || fail "m2-bench refused bench.ini: $(cat "$work/bench.log")"
for page in "$stage"/usr/share/man/man*/*.gz; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# m2-station-setup: a new run folder, then one that exists with an edited file.
setup=$stage/usr/bin/m2-station-setup
run="$work/runs/LINE 1"  # a space in the path, as a home folder may have
"$setup" "$run" >/dev/null || fail "setup of a new folder failed"
[ -d "$run/data" ] || fail "no data/ in the run folder"
for f in PLATFORM.INI IEEE488.INI; do
  cmp -s "$run/$f" "$stage/$doc/examples/$f" || fail "$f is not the example"
done
# data/ is the follower's to read through group m2 where that group exists.
data_mode=755
getent group m2 >/dev/null && [ "$(id -u)" -eq 0 ] && data_mode=2755
for d in "$run:755" "$run/data:$data_mode"; do
  [ "$(stat -c %a "${d%:*}")" = "${d##*:}" ] || fail "${d%:*} has mode $(stat -c %a "${d%:*}"), expected ${d##*:}"
done
echo "[clock]" > "$run/PLATFORM.INI"
out=$("$setup" "$run") || fail "setup of an existing folder failed"
[ "$(cat "$run/PLATFORM.INI")" = "[clock]" ] || fail "an existing PLATFORM.INI was overwritten"
grep -q "PLATFORM.INI exists, kept" <<<"$out" || fail "the kept file is not told: $out"
# Each case: arguments, the exit status expected.
while read -r status args; do
  # shellcheck disable=SC2086 # the arguments of the case
  got=0; "$setup" $args >/dev/null 2>"$work/err" || got=$?
  [ "$got" -eq "$status" ] || fail "m2-station-setup $args: status $got, expected $status"
  [ -s "$work/err" ] || fail "m2-station-setup $args: no message"
done <<EOF_CASES
2
2 --bogus $work/x
2 $work/a $work/b
2 --owner
1 --owner no-such-user-m2 $work/y
1 /proc/m2-station-run
EOF_CASES
help=$("$setup" --help) || fail "--help: status $?"
grep -q '^usage: m2-station-setup' <<<"$help" || fail "--help gives no usage: $help"

"$here/installed_check.sh" "$stage/usr" "$version"
