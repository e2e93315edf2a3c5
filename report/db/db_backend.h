// The little the import needs from a database, filled in once for SQLite and
// once for PostgreSQL: run SQL, query with parameters (written as ?), insert
// many rows at once, and open the transactions of an import (one station's
// importers in turn) and of a schema change (every importer waits).
// Failures are thrown as db_error with the database's own message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct db_error : std::runtime_error {
    explicit db_error(const std::string& what, bool passing = false, bool busy = false)
        : std::runtime_error(what), passing(passing || busy), busy(busy)
    {
    }
    // A state that passes: the server cannot be reached, the connection was
    // lost, the server is starting up, shutting down or in recovery, has no
    // connection slot left, or its disk is full. Worth trying again later,
    // unlike a refused login, a missing database or a refused statement.
    bool passing;
    // Passing, and only for a moment: another importer of the same station
    // holds its turn. The import is tried again soon, without a word.
    bool busy;
};

struct db_value {
    enum class kind { null, integer, real, text } k = kind::null;
    std::int64_t i = 0;
    double d = 0;
    std::string s;

    static db_value of(std::int64_t v) { return {kind::integer, v, 0, {}}; }
    static db_value of(double v) { return {kind::real, 0, v, {}}; }
    static db_value of(std::string v) { return {kind::text, 0, 0, std::move(v)}; }
    static db_value null() { return {}; }
};

using db_row = std::vector<std::optional<std::string>>;

class db_backend {
public:
    virtual ~db_backend() = default;
    // One or more statements without parameters.
    virtual void exec(const std::string& sql) = 0;
    virtual std::vector<db_row> query(const std::string& sql, const std::vector<db_value>& params = {}) = 0;
    // Row after row of columns.size() values each.
    virtual void insert_rows(const std::string& table, const std::vector<std::string>& columns,
                             const std::vector<db_value>& values) = 0;
    // A transaction that one importer of the station at a time may hold;
    // importers of other stations go on beside it. The wait for the turn is
    // short: past it the call throws a busy db_error, so that a waiting
    // follower still hears SIGTERM. On PostgreSQL the turn is a row lock on
    // import_station, which a role that may only read cannot take.
    virtual void begin_import(const std::string& station) = 0;
    // A transaction that makes or changes the tables, one at a time, once
    // every import under way has ended.
    virtual void begin_schema() = 0;
    virtual bool is_postgres() const = 0;
};

// A postgresql:// (or postgres://) URI opens PostgreSQL; a path ending in
// .sqlite or .db an SQLite file; anything else is refused, so that a
// connection string of another form never becomes a file named after it.
bool db_is_postgres(const std::string& dest);
bool db_is_sqlite(const std::string& dest);
// Throws db_error when dest is refused (db_check) or cannot be opened.
std::unique_ptr<db_backend> db_open(const std::string& dest);
// Empty when dest can be opened as given, else why not; the reason never
// quotes dest, which may hold a password.
std::string db_check(const std::string& dest);
// The destination as messages may show it: a URI without its password, an
// SQLite path as it is, and nothing of a string that is neither.
std::string db_shown(const std::string& dest);
// Whether dest is a postgresql:// URI that holds a password.
bool db_has_password(const std::string& dest);
std::unique_ptr<db_backend> db_open_sqlite(const std::string& path, bool read_only = false);
std::unique_ptr<db_backend> db_open_postgres(const std::string& uri, bool read_only = false);
// For readers: an SQLite file opened read-only (and never created), a
// PostgreSQL session whose every transaction is read-only.
std::unique_ptr<db_backend> db_open_read_only(const std::string& dest);
