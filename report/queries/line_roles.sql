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
GRANT SELECT ON ALL TABLES IN SCHEMA public TO m2_read;
-- Tables and views that a later m2-report adds when it brings the schema up
-- to date (made by the owner, who runs this) are granted the same.
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO m2_import;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO m2_read;
