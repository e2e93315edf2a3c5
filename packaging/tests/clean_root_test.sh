#!/usr/bin/env bash
# The package's life on a clean Debian root, as an administrator lives it:
# installed (or, given the package of the previous release, that one first,
# with follow.conf and bench.ini written as its README said, then upgraded
# with apt-get -y, no question asked and both files kept as they were), a
# run folder set up for a technician (and the hostile owner's tests of
# setup_attack_test.sh, which need the group m2), both units enabled, each
# role's password where the other's user cannot read it, an upgrade over
# edited settings files, removed, purged; the line's SQLite file made by a
# follower and read as the dashboard's unit reads it. Each step is checked where it
# shows: the files, the users and groups, the run folder's modes, what the
# maintainer scripts asked of systemctl, and at the end that nothing is left
# but the run folder and the users.
# The root is Debian minbase with systemd, from this machine's apt sources;
# its systemctl is a stand-in that records each call, since no systemd runs
# inside it. Needs root, mmdebstrap and the network to the Debian mirror.
#   clean_root_test.sh DEB WORK [PREVIOUS_DEB]
set -euo pipefail
deb=$(realpath "$1") work=$2 previous=${3:+$(realpath "$3")}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "clean_root_test.sh: needs root"; exit 77; }
command -v mmdebstrap >/dev/null || { echo "clean_root_test.sh: needs mmdebstrap"; exit 77; }

rm -rf "$work" && mkdir -p "$work"
root=$work/root
in_root() { chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  DEBIAN_FRONTEND=noninteractive "$@"; }
# Owners by name as the root knows them, not as this machine does.
stat_in_root() { in_root stat "$@"; }
# No terminal and nothing on stdin: a question from dpkg fails the step.
apt_in_root() { in_root apt-get -y -qq -o Dpkg::Use-Pty=0 "$@" </dev/null >>"$work/apt.log" 2>&1 || {
  tail -20 "$work/apt.log" >&2; fail "apt-get $*"; }; }

"$here/apt_sources.sh" >"$work/sources.list"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mmdebstrap --quiet --variant=minbase --include=systemd "$codename" "$root" "$work/sources.list" ||
  fail "mmdebstrap could not make the root"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT

# The package's dependencies first, so that what is compared at the end is
# the package's own doing; and the technician, a user of the machine.
cp "$deb" "$root/tmp/m2-station.deb"
apt_in_root update
apt_in_root satisfy "$(dpkg-deb -f "$deb" Depends)"
[ -z "$previous" ] || { cp "$previous" "$root/tmp/m2-station-previous.deb" &&
  apt_in_root satisfy "$(dpkg-deb -f "$previous" Depends)"; }
in_root useradd --create-home --shell /bin/bash technician
# systemctl as the maintainer scripts meet it on a running system, in place
# of the real one: every call recorded, its verb and units; a unit counts as enabled when a .wants link names it.
mkdir -p "$root/run/systemd/system"
in_root dpkg-divert --quiet --local --rename --add /usr/bin/systemctl
cat >"$root/usr/bin/systemctl" <<'EOF'
#!/bin/sh
verb= units=
for a; do case $a in -*) ;; *) if [ -z "$verb" ]; then verb=$a; else units="$units $a"; fi ;; esac; done
echo "$verb$units" >>/tmp/systemctl.log
unit=${units# }
case $verb in
  is-enabled) ls /etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1 && { echo enabled; exit 0; }
              echo disabled; exit 1 ;;
  is-active) exit 3 ;;
esac
EOF
chmod 755 "$root/usr/bin/systemctl"
# What the root holds, but for what changes by itself or is apt's and dpkg's.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./run -o -path ./tmp -o -path ./var/lib/dpkg \
     -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \) -prune -o -print |
   grep -v -e '^\./etc/[a-z]*-$' -e '^\./etc/ld\.so\.cache$' | sort)
}
snapshot >"$work/before"
calls() { cat "$root/tmp/systemctl.log" 2>/dev/null || true; : >"$root/tmp/systemctl.log"; }
# called VERB UNIT CALLS: whether CALLS hold systemctl VERB naming UNIT, alone or among others.
called() { grep "^$1 " <<<"$3" | tr ' ' '\n' | grep -qxF "$2"; }

# kept FILE...: each file's owner, group, mode and bytes.
kept() { for f; do echo "$(stat_in_root -c '%U:%G %a' "$f") $(md5sum <"$root$f")"; done; }
version=$(dpkg-deb -f "$deb" Version)

# Install; or the previous release, the administrator's settings files as
# its README said, and the upgrade.
if [ -n "$previous" ]; then
  apt_in_root install /tmp/m2-station-previous.deb
  mkdir -p "$root/etc/m2-report" "$root/etc/m2-station"
  printf 'M2_DB=postgresql://m2@dbhost/line\nM2_STATION=station-1\n' >"$root/etc/m2-report/follow.conf"
  chmod 600 "$root/etc/m2-report/follow.conf"
  printf '[bench]\nsilent = dmm\n' >"$root/etc/m2-station/bench.ini"
  own=$(kept /etc/m2-report/follow.conf /etc/m2-station/bench.ini)
  calls >/dev/null
  apt_in_root install /tmp/m2-station.deb
  [ "$(in_root dpkg-query -W -f '${Version} ${db:Status-Abbrev}' m2-station)" = "$version ii " ] ||
    fail "after the upgrade m2-station is $(in_root dpkg-query -W -f '${Version} ${db:Status-Abbrev}' m2-station)"
  [ "$(kept /etc/m2-report/follow.conf /etc/m2-station/bench.ini)" = "$own" ] || fail "the upgrade changed the administrator's files:
before: $own
after:  $(kept /etc/m2-report/follow.conf /etc/m2-station/bench.ini)"
  echo "upgraded from $(dpkg-deb -f "$previous" Version) to $version with apt-get -y: follow.conf and bench.ini kept"
  conf_modes="/etc/m2-report/serve.conf:root:root:600"
else
  apt_in_root install /tmp/m2-station.deb
  conf_modes="/etc/m2-report/follow.conf:root:root:600 /etc/m2-report/serve.conf:root:root:600"
  conf_modes="$conf_modes /etc/m2-station/bench.ini:root:root:644"
fi
for u in m2 m2-dashboard; do in_root getent passwd "$u" >/dev/null || fail "no user $u after the install"; done
for f in $conf_modes /var/lib/m2-report/sqlite:m2:m2:2750; do
  IFS=: read -r name user group mode <<<"$f"
  [ "$(stat_in_root -c '%U:%G:%a' "$name")" = "$user:$group:$mode" ] ||
    fail "$name is $(stat_in_root -c '%U:%G:%a' "$name"), expected $user:$group:$mode"
done
[ "$(stat_in_root -c '%U' /var/lib/m2-report)" = m2 ] || fail "no home of m2's in /var/lib/m2-report"
[ "$(stat_in_root -c '%U' /var/lib/m2-dashboard)" = m2-dashboard ] || fail "no home of m2-dashboard's"
install_calls=$(calls)
grep -q 'is-enabled m2-bench.service' <<<"$install_calls" || fail "the install did not ask whether m2-bench is enabled: $install_calls"
! grep -q '^start' <<<"$install_calls" || fail "the install started a unit no one enabled: $install_calls"

# A run folder for the technician, which the follower (user m2) can read.
in_root m2-station-setup --owner technician /var/lib/m2-station/LINE1 >/dev/null
line=$root/var/lib/m2-station/LINE1
for f in "LINE1:technician:technician:755" "LINE1/data:technician:m2:2755" "LINE1/PLATFORM.INI:technician:technician:644"; do
  IFS=: read -r name user group mode <<<"$f"
  [ "$(stat_in_root -c '%U:%G:%a' "/var/lib/m2-station/$name")" = "$user:$group:$mode" ] ||
    fail "$name is $(stat_in_root -c '%U:%G:%a' "/var/lib/m2-station/$name"), expected $user:$group:$mode"
done
in_root setpriv --reuid=technician --regid=technician --init-groups sh -c 'umask 022; echo record >/var/lib/m2-station/LINE1/data/LINE1.dat'
[ "$(stat_in_root -c %G /var/lib/m2-station/LINE1/data/LINE1.dat)" = m2 ] || fail "a data file in data/ is not of group m2"
in_root setpriv --reuid=m2 --regid=m2 --init-groups cat /var/lib/m2-station/LINE1/data/LINE1.dat >/dev/null ||
  fail "the follower's user cannot read the technician's data file"

# The hostile owner's tests, in a root that has the group m2.
cp "$here/setup_attack_test.sh" "$root/tmp/"
in_root bash /tmp/setup_attack_test.sh /usr/bin/m2-station-setup || fail "the hostile owner's set-up tests"

# One credential per role: each .pgpass as m2-report(1) says, each user's
# own; the dashboard's user (with the group m2 its unit gives it) reads
# neither the importer's password nor the settings files, nor does the
# followers' user.
printf 'dbhost:5432:line:m2_import:import-secret\n' >"$root/var/lib/m2-report/.pgpass"
printf 'dbhost:5432:line:m2_read:read-secret\n' >"$root/var/lib/m2-dashboard/.pgpass"
in_root chown m2: /var/lib/m2-report/.pgpass
in_root chown m2-dashboard: /var/lib/m2-dashboard/.pgpass
chmod 600 "$root/var/lib/m2-report/.pgpass" "$root/var/lib/m2-dashboard/.pgpass"
as_user() { in_root setpriv --reuid="$1" --regid="$1" --groups="$2" -- "${@:3}"; }
as_user m2-dashboard m2 cat /var/lib/m2-dashboard/.pgpass >/dev/null || fail "the dashboard's user cannot read its own .pgpass"
for f in /var/lib/m2-report/.pgpass /etc/m2-report/follow.conf /etc/m2-report/serve.conf; do
  ! as_user m2-dashboard m2 cat "$f" >/dev/null 2>&1 || fail "the dashboard's user can read $f"
done
for f in /var/lib/m2-dashboard/.pgpass /etc/m2-report/follow.conf /etc/m2-report/serve.conf; do
  ! as_user m2 m2 cat "$f" >/dev/null 2>&1 || fail "the followers' user can read $f"
done
rm "$root/var/lib/m2-report/.pgpass" "$root/var/lib/m2-dashboard/.pgpass"

# The line's SQLite file in its place, made by a follower as its unit runs
# it (user m2, its umask), read while it runs as the dashboard's unit reads
# it: as m2-dashboard with the group m2, the whole system read-only, /tmp
# its own.
sqlite=/var/lib/m2-report/sqlite/line.sqlite
cp "$root/usr/share/doc/m2-station/examples/LINE1.dat" "$line/data/EXAMPLE.dat"
in_root setpriv --reuid=m2 --regid=m2 --init-groups -- sh -c \
  "umask 027; exec m2-report --follow /var/lib/m2-station/LINE1/data --db $sqlite --station LINE1" \
  >"$work/follower.log" 2>&1 &
follower=$!
for _ in $(seq 200); do [ -e "$root$sqlite-shm" ] && grep -q 'EXAMPLE.dat' "$work/follower.log" && break; sleep 0.05; done
unshare -m --propagation private sh -c "mount --bind '$root' '$root' && mount -o remount,bind,ro '$root' &&
  mount -t tmpfs tmpfs '$root/tmp' && exec chroot '$root' env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  setpriv --reuid=m2-dashboard --regid=m2-dashboard --groups=m2 -- m2-report --quiet --from $sqlite" \
  >"$work/sqlite.log" 2>&1 || { kill $follower; fail "the dashboard's user cannot read the line's SQLite file as" \
  "its unit does: $(cat "$work/sqlite.log"); the follower: $(cat "$work/follower.log")"; }
kill $follower && wait $follower || true
rm "$line/data/EXAMPLE.dat"
rm -f "$root$sqlite" "$root$sqlite-wal" "$root$sqlite-shm"

# Every unit enabled, as the administrator does.
instance=m2-report-follow@$(systemd-escape --path /var/lib/m2-station/LINE1/data).service
systemctl --root="$root" --quiet enable m2-bench.service m2-report-serve.service "$instance" 2>/dev/null
for u in m2-bench.service m2-report-serve.service "$instance"; do
  [ -L "$root/etc/systemd/system/multi-user.target.wants/$u" ] || fail "$u is not enabled"
done

# Upgrade over edited settings files, one of them given a mode of the
# administrator's: the edits and the modes stay, the units that run are
# restarted.
echo 'M2_DB=postgresql://m2_import@dbhost/line' >>"$root/etc/m2-report/follow.conf"
echo 'M2_LISTEN=0.0.0.0:8642' >>"$root/etc/m2-report/serve.conf"
chmod 400 "$root/etc/m2-report/serve.conf"
edited=$(kept /etc/m2-report/follow.conf /etc/m2-report/serve.conf /etc/m2-station/bench.ini)
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: \(.*\)/Version: \1+1/' "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$root/tmp/m2-station-next.deb" >/dev/null
apt_in_root install /tmp/m2-station-next.deb
[ "$(kept /etc/m2-report/follow.conf /etc/m2-report/serve.conf /etc/m2-station/bench.ini)" = "$edited" ] ||
  fail "the upgrade changed the settings files:
before: $edited
after:  $(kept /etc/m2-report/follow.conf /etc/m2-report/serve.conf /etc/m2-station/bench.ini)"
upgrade=$(calls)
for u in m2-bench.service m2-report-serve.service; do
  called restart "$u" "$upgrade" || fail "the upgrade did not restart $u: $upgrade"
done
grep -qF 'try-restart m2-report-follow@*.service' <<<"$upgrade" || fail "the upgrade did not restart the followers: $upgrade"

# Remove: the programs and units go, the units are stopped first; the
# settings files stay until the purge.
apt_in_root remove m2-station
removal=$(calls)
for u in m2-bench.service m2-report-serve.service 'm2-report-follow@*.service'; do
  called stop "$u" "$removal" || fail "the removal did not stop $u: $removal"
done
for f in usr/bin/m2 usr/bin/m2-station-setup lib/systemd/system/m2-bench.service lib/systemd/system/m2-report-follow@.service; do
  [ ! -e "$root/$f" ] || fail "/$f is still there after the removal"
done
[ -f "$root/etc/m2-report/follow.conf" ] || fail "the removal took follow.conf, which is the purge's to take"

# Purge: nothing left but the run folder and the users (and groups).
apt_in_root purge m2-station
for u in m2 m2-dashboard; do
  in_root getent passwd "$u" >/dev/null || fail "the purge removed the user $u, who may still own files"
done
snapshot >"$work/after"
left=$(comm -13 "$work/before" "$work/after" | grep -v -e '^\./var/lib/m2-station\(/\|$\)' || true)
gone=$(comm -23 "$work/before" "$work/after")
[ -z "$left$gone" ] || fail "the purge left the root changed:
left: $left
gone: $gone"
[ -f "$line/data/LINE1.dat" ] || fail "the purge took the run folder's data"
rm "$root/usr/bin/systemctl"
in_root dpkg-divert --quiet --local --rename --remove /usr/bin/systemctl
echo "clean root: installed${previous:+ over the previous release}, set up, enabled, one credential per role, upgraded," \
  "removed and purged; nothing left but the run folder and the users"
