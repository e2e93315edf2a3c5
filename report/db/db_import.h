// Imports data files into a database for the whole line: the file with the
// station it comes from, the runs it holds with their limit tables, its
// devices per run, their records and every measurement, and the figures the
// line's views read. A file is known by its station and path, checked against
// what was imported from it (identify() in db_import.cpp: its device and
// inode, the bytes imported, each record's): importing it again adds
// nothing, a file that has grown adds only its new records, one cut (at or
// inside a record) keeps the records before the cut once, and one seen
// emptied, overwritten or put in the path's place by another is a new file.
// A path not imported before is known by content: an older copy (a file that
// is the start of one already imported) adds nothing.
#pragma once

#include "report/db/db_backend.h"

#include <functional>
#include <string>
#include <vector>

// The PostgreSQL channel an import notifies, in the transaction that adds
// records, for readers that show the line as it changes.
inline constexpr const char* db_change_channel = "m2_line";

// The station name when none is given.
std::string host_name();

// Creates the tables and the line's views when they are missing, and brings
// the tables of an earlier m2-report up to date, in one transaction; with a
// schema of the current version it changes nothing. Keeps an SQLite file in
// WAL mode. Returns a one-line notice when it brought tables up to date, else
// empty.
std::string db_create_schema(db_backend& db);
// True for the tables of an earlier m2-report, which db_create_schema brings up to date.
bool db_schema_is_old(db_backend& db);

struct db_import_options {
    std::string station;   // stored with each new file; files are matched within their station
    // The records are imported as they are written, so their imported_at is
    // the time of their test; otherwise they are marked as imported after the fact.
    bool live = false;
    // Records per transaction: a stop loses this much work at most.
    std::uint64_t chunk_records = 20000;
};

struct db_line_problem {
    long line = 0;
    std::string message;
};

struct db_file_result {
    enum class outcome {
        imported,     // a new file
        added,        // new records of a known file
        nothing_new,  // a known file, or the start of one
        not_yet,      // empty, or ends inside its header: there may be more to come
        refused,      // missing, unreadable or no data file
    } what = outcome::refused;
    std::int64_t file_id = 0;
    std::uint64_t new_records = 0;
    std::string message;   // one line, starting with the path
    std::string notice;    // a warning told before it, or empty
    // Refused for what the file begins with (no header there): only a
    // change to its beginning can make it readable, never an append.
    bool headerless = false;
    // Lines past what was stored that cannot be read, for a follower to
    // tell; an import after the fact leaves them to the summary.
    std::vector<db_line_problem> problems;
};

// Imports one file in chunks of records, each in a transaction that also
// stores how far the file was read, so the file's records go in once however
// often this runs and a stop loses one chunk's work at most. Throws db_error
// when the database fails; that chunk's transaction is then rolled back.
db_file_result db_import_file(db_backend& db, const std::string& path, const db_import_options& opt);

struct db_import_result {
    std::size_t files_imported = 0;
    std::size_t files_refused = 0; // not imported for what they hold: missing, no header, not yet whole
    std::size_t files_failed = 0;  // not imported for the database's failure
    std::uint64_t new_records = 0;
};

// Imports each file as db_import_file does; a file that fails is told
// through say, and the next one goes on. Throws db_error when the
// database cannot be set up.
db_import_result db_import(db_backend& db, const std::vector<std::string>& paths, const db_import_options& opt,
                           const std::function<void(const std::string&)>& say);
