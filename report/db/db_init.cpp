// The roles' SQL is line_roles.sql as installed for psql, built into the
// program; PostgreSQL runs it as one implicit transaction, so that its first
// failing statement undoes the rest.
#include "report/db/db_init.h"

#include "report/db/db_import.h"
#include "report/db/line_roles.h"

// Sets up a database for imports and returns the lines to tell the user. An SQLite file gets its
// tables and views and nothing more. On PostgreSQL the connected role's rights are checked before
// the first write, so a refusal by db_error leaves the database as it was; then the schema is
// made, and the roles after it.
std::vector<std::string> db_init(db_backend& db)
{
    std::vector<std::string> said;
    if (!db.is_postgres()) {
        const std::string notice = db_create_schema(db);
        said.push_back(notice.empty() ? "the tables and the line's views are there" : notice);
        said.push_back("an SQLite file has no roles: whoever may read the file may read the line");
        return said;
    }
    // One row: role, superuser, CREATEROLE, ownership, database. Booleans are compared as the text
    // "t", so a null counts as no.
    const auto who = db.query("SELECT current_user, rolsuper, rolcreaterole, "
                              "pg_get_userbyid(d.datdba) = current_user, current_database() "
                              "FROM pg_roles r, pg_database d WHERE r.rolname = current_user "
                              "AND d.datname = current_database()");
    if (who.empty())
        throw db_error("cannot tell who owns the database");
    const std::string role = who[0][0].value_or(""), database = who[0][4].value_or("");
    // A superuser passes both checks below even with rolcreaterole false or another owner.
    const bool super = who[0][1].value_or("") == "t", may_make_roles = super || who[0][2].value_or("") == "t";
    if (!super && who[0][3].value_or("") != "t")
        throw db_error("the role " + role + " does not own the database " + database +
                       ": --init-db is the owner's (the role that made it, or was given it by ALTER DATABASE OWNER)");
    // The count only picks the wording at the end: with m2_read alone there it is 1, and the
    // message says "made". The roles' SQL runs either way.
    const auto missing = db.query("SELECT count(*) FROM (VALUES ('m2_import'), ('m2_read')) AS w(name) "
                                  "WHERE name NOT IN (SELECT rolname FROM pg_roles)");
    const bool roles_missing = missing.empty() || missing[0][0].value_or("0") != "0";
    // line_roles.sql also sets the reader's sessions read-only (ALTER ROLE),
    // which needs CREATEROLE even where both roles are there.
    if (!may_make_roles)
        throw db_error("the owner " + role + " lacks CREATEROLE, which making and setting the roles m2_import " +
                       "and m2_read needs: a superuser gives it (ALTER ROLE " + role +
                       " CREATEROLE) or runs --init-db; nothing was made");
    const std::string notice = db_create_schema(db);
    said.push_back(notice.empty() ? "the tables and the line's views are there" : notice);
    // Runs after db_create_schema has finished its own transaction, so a failure here undoes the
    // roles' statements but keeps the tables.
    db.exec(line_roles_sql);
    said.push_back(std::string("the roles m2_import (reads and writes rows) and m2_read (SELECT alone) ") +
                   (roles_missing ? "made" : "were there") + " and granted what each needs in " + database);
    return said;
}
