#!/usr/bin/env bash
# m2-station-setup run by root for a hostile owner: the owner plants links
# where the set-up will look (data/ and the folder itself made links to a
# folder of root's, IEEE488.INI flipped between absent and a link to a file of
# root's while root runs the set-up again and again). Every file of root's
# stays root's, with its mode and its bytes, and each refusal says why; a
# data/ taken out of group m2 and swapped for a link to a root file while
# root sets up again and runs what the set-up printed: the same. The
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
  sh -c 'while :; do rm -f "$1/IEEE488.INI"; ln -s "$2" "$1/IEEE488.INI"; rm -f "$1/IEEE488.INI"; done 2>/dev/null' \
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

if ! getent group m2 >/dev/null; then
  echo "hostile owner: 2 planted links refused, $runs set-ups against a flipping IEEE488.INI ($refused refused)," \
    "root's files intact; no group m2 here (the package makes it) for a data/ swapped for a link"
  exit 0
fi

# The owner takes data/ out of group m2 and swaps it for a link to a root
# file of mode 640 and back, while root sets the folder up again and runs
# every command the set-up printed, as an administrator would: the set-up
# mends data/ itself or refuses, and root's file keeps owner, group and mode.
echo group >"$work/etc/group-file" && chmod 640 "$work/etc/group-file"
before=$(state)
line=$work/runs/LINE4
"$setup" --owner "$owner" "$line" >/dev/null || fail "set-up of a new run folder for $owner failed"
as_owner chgrp "$(id -g "$owner")" "$line/data"
"$setup" --owner "$owner" "$line" >"$work/out" 2>&1 || fail "set-up of a data/ out of group m2 failed: $(cat "$work/out")"
[ "$(stat -c '%G %a' "$line/data")" = "m2 2755" ] || fail "the set-up left data/ $(stat -c '%G %a' "$line/data"): $(cat "$work/out")"
grep -q 'made group m2' "$work/out" || fail "the set-up did not say it mended data/: $(cat "$work/out")"
as_owner chgrp "$(id -g "$owner")" "$line/data"
setpriv --reuid="$owner" --regid="$(id -g "$owner")" --clear-groups -- \
  sh -c 'cd "$1" && while :; do mv -T data kept; chgrp "$3" kept; ln -sT "$2" data; rm -f data; mv -T kept data; done 2>/dev/null' \
  swap "$line" "$work/etc/group-file" "$(id -g "$owner")" &
flipper=$!
trap 'kill $flipper 2>/dev/null || true; rm -rf "$work"' EXIT
advised=0
for _ in $(seq $runs); do
  "$setup" --owner "$owner" "$line" >"$work/out" 2>&1 || true
  # Whatever reads as a command, from its first word on, run by root.
  while read -r command; do
    advised=$((advised + 1))
    sh -c "$command" >/dev/null 2>&1 || true
  done < <(grep -oE '(chgrp|chmod|chown|rm|mv|ln|mkdir) .*' "$work/out" || true)
done
kill $flipper && wait $flipper 2>/dev/null || true
trap 'rm -rf "$work"' EXIT
intact "data/ swapped for a link during $runs set-ups"
[ $advised -eq 0 ] || fail "the set-up printed $advised commands for root to run"
echo "hostile owner: 2 planted links refused, $runs set-ups against a flipping IEEE488.INI ($refused refused)," \
  "$runs against a data/ swapped for a link, root's files intact, no command printed for root"
