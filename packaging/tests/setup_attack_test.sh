#!/usr/bin/env bash
# m2-station-setup run by root for a hostile owner: the owner plants links
# where the set-up will look (data/ and the folder itself made links to a
# folder of root's, IEEE488.INI flipped between absent and a link to a file of
# root's while root runs the set-up again and again). Every file of root's
# stays root's, with its mode and its bytes, and each refusal says why. The
# owner is the user nobody, who owns nothing else here.
# Its folder is a new one in /tmp, as the owner must be able to reach it
# whatever folder the build lies in (root's home is 0700).
#   setup_attack_test.sh SETUP
set -euo pipefail
setup=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "setup_attack_test.sh: needs root"; exit 77; }
owner=nobody
as_owner() { setpriv --reuid="$owner" --regid="$(id -g "$owner")" --clear-groups -- "$@"; }

work=$(mktemp -d /tmp/m2-setup-attack.XXXXXX) && chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
# Root's: a folder with a 0600 file, as /etc holds; the owner's: a home.
mkdir -m 700 "$work/etc" && echo secret >"$work/etc/shadow" && chmod 600 "$work/etc/shadow"
mkdir -m 755 "$work/home" && chown "$owner:" "$work/home"
mkdir -m 755 "$work/runs"
state() { stat -c '%u:%g %a %n' "$work/etc" "$work/etc"/* && md5sum "$work/etc"/*; }
before=$(state)
intact() { [ "$(state)" = "$before" ] || fail "$1: root's files changed:
$(diff <(echo "$before") <(state))"; }

# Each case: the link the owner plants, the folder root sets up, the words
# the refusal must hold.
while read -r link folder words; do
  as_owner mkdir -p "$(dirname "$link")"
  as_owner ln -sfn "$work/etc" "$link"
  status=0; "$setup" --owner "$owner" "$folder" >"$work/out" 2>&1 || status=$?
  [ $status -eq 1 ] || fail "$folder with $link a link: status $status, expected 1: $(cat "$work/out")"
  grep -q "$words" "$work/out" || fail "$folder with $link a link: the refusal does not say '$words': $(cat "$work/out")"
  intact "$link a link"
done <<EOF_CASES
$work/home/LINE1 $work/home/LINE1 LINE1 is a link, which m2-station-setup does not follow
$work/home/LINE2/data $work/home/LINE2 data is a link, which m2-station-setup does not follow
EOF_CASES

# A run folder made by root in root's folder, given to the owner, then set
# up again while the owner flips IEEE488.INI: every run either keeps what is
# there, writes the file as the owner, or refuses the link.
"$setup" --owner "$owner" "$work/runs/LINE3" >/dev/null || fail "set-up of a new run folder for $owner failed"
[ "$(stat -c %U "$work/runs/LINE3")" = "$owner" ] || fail "the new run folder is not $owner's"
[ "$(stat -c %U "$work/runs/LINE3/data")" = "$owner" ] || fail "the new data/ is not $owner's"
# setpriv runs the loop in its own process, so that $! is the loop's.
setpriv --reuid="$owner" --regid="$(id -g "$owner")" --clear-groups -- \
  sh -c 'while :; do rm -f "$1/IEEE488.INI"; ln -s "$2" "$1/IEEE488.INI"; rm -f "$1/IEEE488.INI"; done' \
  flip "$work/runs/LINE3" "$work/etc/shadow" &
flipper=$!
trap 'kill $flipper 2>/dev/null || true; rm -rf "$work"' EXIT
# Against the set-up that went by names, root's file was lost within 6 runs.
runs=60 refused=0
for _ in $(seq $runs); do
  "$setup" --owner "$owner" "$work/runs/LINE3" >/dev/null 2>"$work/err" || refused=$((refused + 1))
  [ ! -s "$work/err" ] || grep -q -e 'is a link' -e 'cannot write' "$work/err" ||
    fail "a flipped IEEE488.INI drew another message: $(cat "$work/err")"
done
kill $flipper && wait $flipper 2>/dev/null || true
trap 'rm -rf "$work"' EXIT
intact "IEEE488.INI flipped during $runs set-ups"
echo "hostile owner: 2 planted links refused, $runs set-ups against a flipping IEEE488.INI ($refused refused), root's files intact"
