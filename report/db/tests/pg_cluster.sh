#!/usr/bin/env bash
# A throwaway PostgreSQL server for the import tests, started and stopped as a
# CTest fixture. "start STATE" makes a cluster in a fresh temporary folder,
# listening on loopback only at a free high port with its socket in that
# folder, and writes its URI to STATE/uri; "stop STATE" stops that server (by
# its data folder) and removes the folder. Without the server binaries, start
# writes the reason to STATE/skip, except in CI, where that fails.
set -euo pipefail
cmd=$1 state=$2

as_owner() {
  # The server refuses to run as root; as root it runs as postgres (or nobody).
  if [ "$(id -u)" -eq 0 ]; then
    local user=postgres
    id -u postgres >/dev/null 2>&1 || user=nobody
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

case $cmd in
start)
  rm -rf "$state" && mkdir -p "$state"
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    [ "${CI:-}" = true ] && { echo "PostgreSQL server not installed (scripts/deps.sh installs it when CI=true)" >&2; exit 1; }
    echo "PostgreSQL server not installed (package postgresql); the PostgreSQL import tests are skipped" > "$state/skip"
    echo "SKIP: $(cat "$state/skip")"
    exit 0
  fi
  dir=$(mktemp -d /tmp/m2pg.XXXXXX)
  echo "$bin" > "$state/bin"
  echo "$dir" > "$state/cluster"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$dir"
    id -u postgres >/dev/null 2>&1 && chown postgres "$dir" || chown nobody "$dir"
  fi
  as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-sync > "$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  # Try high ports until one is free.
  for port in $(shuf -i 20000-60000 -n 10); do
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
         -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off" start > /dev/null 2>&1; then
      echo "postgresql://postgres@127.0.0.1:$port/postgres" > "$state/uri"
      echo "PostgreSQL at $(cat "$state/uri") in $dir"
      exit 0
    fi
  done
  cat "$dir/server.log" >&2
  exit 1
  ;;
stop)
  [ -f "$state/cluster" ] || exit 0
  dir=$(cat "$state/cluster") bin=$(cat "$state/bin")
  as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop > /dev/null 2>&1 || true
  rm -rf "$dir" "$state"
  ;;
*)
  echo "usage: pg_cluster.sh start|stop STATE" >&2
  exit 2
  ;;
esac
