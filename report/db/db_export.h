// Reads the files of a database back as data-file text, so that the summary,
// its charts and its exports come out of the same reader as for the files
// themselves: each stored file is written to a folder as the station wrote it,
// its headers and records on their original lines. A station's newest records
// go to a summary straight from the rows instead, as the reader would hand
// them over, so that a dashboard summarises them without writing a file.
#pragma once

#include "report/db/db_backend.h"
#include "report/figures/summary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct db_export_options {
    std::string station;   // only this station's files; empty: the whole line
    std::string since;     // only records imported at or after this time; empty: all
};

struct db_exported {
    std::string path;      // the file written
    std::string name;      // what it stands for: station and path at the station
    std::int64_t file_id = 0;  // the stored file's id
};

// Writes one file per stored file (none for a file without records to
// show) into folder. Throws db_error when the database fails, and when a
// file cannot be written.
std::vector<db_exported> db_export(db_backend& db, const std::string& folder, const db_export_options& opt);

// A station's newest records, those kept in latest_record, as inputs of a
// summary: one per stored file that holds them, in the order of the files'
// ids, named as db_export names it. Each hands its sink the file's headers up
// to the run of its last such record and those records, on their lines, as
// the reader hands over the export of just those records; the values are the
// stored ones, their texts as the export prints them. Throws db_error when
// the database fails.
struct db_kept_source {
    record_source source;
    std::int64_t file_id = 0;
    std::string path;      // the file's path at the station
    // Each of those records' line and import time as the database gives it
    // (none: not known), in line order.
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> imported_at;
};
std::vector<db_kept_source> db_newest_sources(db_backend& db, const std::string& station);
