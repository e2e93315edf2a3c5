// What the import and the schema share inside the database layer: the hour
// of a time as the views group it, and the figures the views read, rebuilt
// from the stored records when the schema is brought up to date or a file
// lost records it had.
#pragma once

#include "report/db/db_backend.h"
#include "report/db/db_import.h"

#include <string>

// The newest records kept per station for line_latest_records.
constexpr int db_latest_kept = 500;

// SQL for the hour of the time expr gives.
std::string db_hour_of(db_backend& db, const std::string& expr);

// Devices per run, the per-hour yields, the failures per item and the newest
// records, worked out again from the records, in the caller's transaction.
void db_rebuild_figures(db_backend& db);
