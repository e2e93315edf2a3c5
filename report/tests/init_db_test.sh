#!/usr/bin/env bash
# m2-report --init-db on a PostgreSQL server of its own (pg_cluster.sh), as
# an administrator makes a line's database: an owner without CREATEROLE is
# refused with a message that names it, and nothing is made; an owner with
# it gets the tables and both roles, m2_read may read and not write,
# m2_import may write and not change a table; run again, it changes nothing.
# A role that does not own the database is refused. Skips (77) without the
# server binaries.
#   init_db_test.sh M2_REPORT PG_CLUSTER WORK
set -euo pipefail
report=$1 cluster=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
"$cluster" start "$work/pg" >"$work/cluster.log" 2>&1 || { cat "$work/cluster.log" >&2; exit 1; }
trap '"$cluster" stop "$work/pg"' EXIT
[ ! -f "$work/pg/skip" ] || { cat "$work/pg/skip"; exit 77; }
super=$(cat "$work/pg/uri")
server=${super%/postgres}           # postgresql://postgres@127.0.0.1:PORT
at=${server#postgresql://postgres@} # 127.0.0.1:PORT
sql() { psql -X -q -v ON_ERROR_STOP=1 -At "$@"; }
sql "$super" -c "CREATE ROLE plain_owner LOGIN" -c "CREATE DATABASE plain OWNER plain_owner" \
  -c "CREATE ROLE line_owner LOGIN CREATEROLE" -c "CREATE DATABASE line OWNER line_owner" \
  -c "CREATE ROLE stranger LOGIN"

# Each case: the role, the database, the status expected, what the message holds.
while IFS='|' read -r role database status words; do
  got=0; "$report" --init-db "postgresql://$role@$at/$database" >"$work/out" 2>&1 || got=$?
  [ "$got" -eq "$status" ] || fail "--init-db as $role on $database: status $got, expected $status: $(cat "$work/out")"
  grep -q -- "$words" "$work/out" || fail "--init-db as $role on $database does not say '$words': $(cat "$work/out")"
done <<EOF_CASES
plain_owner|plain|2|plain_owner lacks CREATEROLE
stranger|line|2|does not own the database line
line_owner|line|0|the roles m2_import (reads and writes rows) and m2_read (SELECT alone) made
line_owner|line|0|were there
EOF_CASES
[ -z "$(sql "postgresql://plain_owner@$at/plain" -c "SELECT tablename FROM pg_tables WHERE schemaname = 'public'")" ] ||
  fail "the refused --init-db made tables"

# What each role may do in the database made.
line_as() { sql "postgresql://$1@$at/line" -c "$2" >/dev/null 2>"$work/err"; }
line_as m2_read "SELECT count(*) FROM line_device" || fail "m2_read cannot read: $(cat "$work/err")"
! line_as m2_read "INSERT INTO schema_version VALUES (99)" || fail "m2_read may write"
line_as m2_import "DELETE FROM yield_hour" || fail "m2_import cannot write: $(cat "$work/err")"
! line_as m2_import "DROP TABLE yield_hour" || fail "m2_import may drop a table"
! line_as m2_import "ALTER TABLE record ADD COLUMN x int" || fail "m2_import may change a table"
echo "--init-db: refused without CREATEROLE and to a stranger, nothing made; tables and both roles made by the owner, each role within its rights; again: nothing changed"
