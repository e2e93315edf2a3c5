-- The line's two roles on PostgreSQL, for the database's owner to run once
-- the first import (as the owner) has made the tables: psql URI -f line_roles.sql.
-- m2_import, for followers and imports: reads and writes rows, changes no table;
-- m2_read, for reports, dashboards and m2-report --from: SELECT alone.
-- Give each a password (\password m2_import) or a pg_hba.conf rule of its own.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'm2_import') THEN
        CREATE ROLE m2_import LOGIN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'm2_read') THEN
        CREATE ROLE m2_read LOGIN;
    END IF;
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO m2_import, m2_read', current_database());
END
$$;
GRANT USAGE ON SCHEMA public TO m2_import, m2_read;
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO m2_import;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO m2_import;
GRANT SELECT ON ALL TABLES IN SCHEMA public TO m2_read;
-- The reader only reads: no temporary tables (taken from PUBLIC, which every
-- role is in; the owner and the importer need none), and its sessions
-- read-only unless it asks otherwise, where large objects cannot be made.
-- (Any role may NOTIFY; that only makes dashboards look again.)
-- It takes no lock an import waits on: an import's turn is a row lock on
-- import_station, which takes UPDATE, and the reader's SELECT takes only
-- what every writer goes on beside.
DO $$
BEGIN
    EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
    ALTER ROLE m2_read SET default_transaction_read_only = on;
    -- Making large objects is PUBLIC's by default and only a superuser may
    -- take it away; run as one, this does.
    IF (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN
        REVOKE EXECUTE ON FUNCTION lo_creat(integer), lo_create(oid), lo_import(text), lo_import(text, oid),
            lo_from_bytea(oid, bytea) FROM PUBLIC;
    END IF;
END
$$;
-- Tables and views that a later m2-report adds when it brings the schema up
-- to date (made by the owner, who runs this) are granted the same.
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO m2_import;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT USAGE ON SEQUENCES TO m2_import;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO m2_read;
