#!/usr/bin/env bash
# m2-bench with what its unit gives it and nothing more: an unprivileged
# user holding CAP_NET_BIND_SERVICE alone (ambient, as AmbientCapabilities=
# gives it) serves Modbus on a port below 1024, as on 502; without it, the
# same port is refused with a message naming it (status 1). Needs root, to
# hand the capability over (skips, 77, otherwise). It works in a folder of
# its own in /tmp, with a copy of m2-bench, which the user nobody can reach
# wherever the build lies.
#   low_port_test.sh M2BENCH
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "low_port_test.sh: needs root"; exit 77; }
work=$(mktemp -d /tmp/m2-low-port.XXXXXX) && chmod 755 "$work"
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
bench=$work/m2-bench
cp "$1" "$bench"
: >"$work/none.ini"
run() { # LOG SETPRIV_OPTIONS...: m2-bench on $port until ready or ended
  local log=$1
  shift
  # setpriv itself in the background (not a function's subshell), so that
  # $! is m2-bench's pid once setpriv has exec'd it.
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$@" -- "$bench" --config "$work/none.ini" \
    --no-portmap --vxi11-port 0 --prologix-port 0 --socket-port 0 --modbus-port "$port" </dev/null >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    grep -q 'm2-bench: ready' "$log" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# A port below 1024 that no one holds: tried until one is free.
for port in $(shuf -i 600-1000 -n 20); do
  if run "$work/with.log" --inh-caps=+net_bind_service --ambient-caps=+net_bind_service; then
    served=yes
    break
  fi
  grep -q 'Address already in use' "$work/with.log" || fail "m2-bench with CAP_NET_BIND_SERVICE: $(cat "$work/with.log")"
done
[ "${served:-}" = yes ] || fail "no free port below 1024 among 20 tried"
grep -q "Modbus module on 127.0.0.1:$port " "$work/with.log" || fail "not on port $port: $(cat "$work/with.log")"
kill "$pid" && wait "$pid" || true
status=0
run "$work/without.log" || { wait "$pid" || status=$?; }
[ "$status" -eq 1 ] || { kill "$pid" 2>/dev/null; fail "m2-bench without the capability: status $status: $(cat "$work/without.log")"; }
grep -q "cannot listen on 127.0.0.1:$port: Permission denied" "$work/without.log" ||
  fail "the refusal does not say why: $(cat "$work/without.log")"
echo "m2-bench as nobody: Modbus on port $port with CAP_NET_BIND_SERVICE alone; refused with a message without it"
