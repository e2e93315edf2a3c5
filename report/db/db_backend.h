// The little the import needs from a database, filled in once for SQLite and
// once for PostgreSQL: run SQL, query with parameters (written as ?), insert
// many rows at once, and open a transaction that keeps other importers out.
// Failures are thrown as db_error with the database's own message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct db_error : std::runtime_error {
    explicit db_error(const std::string& what, bool unreachable = false)
        : std::runtime_error(what), unreachable(unreachable)
    {
    }
    // The server could not be reached or the connection was lost: worth
    // trying again later, unlike a refused login or a refused statement.
    bool unreachable;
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
    // A transaction that one importer at a time may hold.
    virtual void begin_exclusive() = 0;
    virtual bool is_postgres() const = 0;
};

// A postgresql:// (or postgres://) URI opens PostgreSQL; anything else is an SQLite file.
bool db_is_postgres(const std::string& dest);
std::unique_ptr<db_backend> db_open(const std::string& dest);
// Empty when dest can be opened as given, else why not (a URI that does not parse).
std::string db_check(const std::string& dest);
// The destination as messages may show it: a URI without its password.
std::string db_shown(const std::string& dest);
// Whether dest is a postgresql:// URI that holds a password.
bool db_has_password(const std::string& dest);
std::unique_ptr<db_backend> db_open_sqlite(const std::string& path);
std::unique_ptr<db_backend> db_open_postgres(const std::string& uri);
