// A line's database made ready by its owner in one step: the tables and the
// line's views, and on PostgreSQL the line's two roles with what each may
// do (report/queries/line_roles.sql: m2_import reads and writes rows,
// m2_read only reads).
#pragma once

#include "report/db/db_backend.h"

#include <string>
#include <vector>

// Checks first that the session's role owns the database and may make and
// alter roles (CREATEROLE), so that nothing is made when a step would fail; then makes what is missing and grants. Stops
// at the first failure: throws db_error, whose message names what is
// lacking. Returns the lines that say what was done.
std::vector<std::string> db_init(db_backend& db);
