// What the import and the schema share inside the database layer: the hour
// of a time as the views group it, and the figures the views read, rebuilt
// from the stored records when the schema is brought up to date or a file
// lost records it had.
#pragma once

#include "report/db/db_backend.h"
#include "report/db/db_import.h"

#include <optional>
#include <string>

// The newest records kept per station for line_latest_records.
constexpr int db_latest_kept = 500;

// SQL for the hour of the time expr gives.
std::string db_hour_of(db_backend& db, const std::string& expr);

// Devices per run, the per-hour yields, the failures per item and the newest
// records of the whole database, worked out again from the records, in the
// caller's transaction: for a database brought up to date.
void db_rebuild_figures(db_backend& db);

// What one file's stored devices give its station's per-hour yields, added
// (sign 1) or taken away (sign -1), in the caller's transaction; station is
// the stored text, none for a file of no station.
void db_file_yields(db_backend& db, std::int64_t file_id, const std::optional<std::string>& station, int sign);
// An item as the failures count it.
struct db_item_text {
    int testnum = 0;
    std::string description, unit;
};
// Adds to a station's failed tests of an item, over all time and in the hour
// of their import (none: not known, left out of the hours).
void db_add_failures(db_backend& db, const std::string& station, const std::optional<std::string>& hour,
                     const db_item_text& item, std::int64_t failed);
// The same for what its records past line after give the failures per item.
void db_file_failures(db_backend& db, std::int64_t file_id, const std::string& station, int sign,
                      std::int64_t after = 0);
// A file's devices worked out again from its records, with the run and
// device number its import goes on from.
void db_rebuild_devices(db_backend& db, std::int64_t file_id);
// A station's newest records and chart points worked out again from its
// records alone, and its capability sums unless they are kept.
void db_rebuild_station_newest(db_backend& db, const std::string& station, bool with_sums = true);

// Adds to the station's yields of an hour (none: unknown), making the row
// when it is missing.
struct db_yield_delta {
    std::int64_t devices = 0, retested = 0, first_ok = 0, final_ok = 0, late = 0;
};
void db_add_yield(db_backend& db, const std::optional<std::string>& station, const std::optional<std::string>& hour,
                  const db_yield_delta& d);

// A new id for a row of datafile or chart_item: from the table's sequence on
// PostgreSQL, so that two stations' imports never wait on each other for one.
std::int64_t db_new_id(db_backend& db, const std::string& table);
