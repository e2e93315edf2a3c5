// The SQLite backend: one connection, statements prepared once per insert
// shape, foreign keys switched on, and a busy wait so that two importers
// queue instead of failing. The importer keeps the file in WAL mode
// (db_create_schema), so that readers never hold off an import.
#include "report/db/db_backend.h"

#include <map>
#include <sqlite3.h>

namespace {

// Two kinds of statement live here: query() prepares and finalizes its own on each call, while
// insert_rows() keeps its own in inserts_ until the destructor. Errors from either go through
// failure(), which reads the connection's last error code, so it has to be called before another
// call on db_ replaces that code.
class sqlite_db : public db_backend {
public:
    sqlite_db(const std::string& path, bool read_only)
    {
        // Only the writing mode may create the file; opened read-only, a missing file is an error.
        int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            // SQLite can hand back a handle even when opening fails, and the destructor does not
            // run after a throwing constructor, so it is closed here, once its message has been
            // copied.
            sqlite3_close(db_);
            throw db_error(path + ": " + msg);
        }
        sqlite3_busy_timeout(db_, 30000);
        // SQLite keeps this setting per connection, not in the file, and ignores a change inside a
        // transaction, so it is made on opening.
        exec("PRAGMA foreign_keys = ON");
    }
    ~sqlite_db() override
    {
        // Statements go first: sqlite3_close refuses to close a connection that still has some.
        for (auto& [key, st] : inserts_)
            sqlite3_finalize(st);
        sqlite3_close(db_);
    }

    void exec(const std::string& sql) override
    {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw failure(msg);
        }
    }

    std::vector<db_row> query(const std::string& sql, const std::vector<db_value>& params) override
    {
        sqlite3_stmt* st = prepare(sql);
        std::vector<db_row> rows;
        try {
            bind(st, params, 0, params.size());
            int rc;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                db_row row;
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const unsigned char* t = sqlite3_column_text(st, c);
                    // Values come back as text whatever their type, an integer 42 as "42". SQL
                    // NULL gives a null pointer and becomes nullopt, which keeps it apart from an
                    // empty string.
                    row.push_back(t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt);
                }
                rows.push_back(std::move(row));
            }
            // The loop ends on any code but a row, so an error halfway throws and the rows read so
            // far are dropped.
            if (rc != SQLITE_DONE)
                throw failure(sqlite3_errmsg(db_));
        } catch (...) {
            sqlite3_finalize(st);
            throw;
        }
        sqlite3_finalize(st);
        return rows;
    }

    void insert_rows(const std::string& table, const std::vector<std::string>& columns,
                     const std::vector<db_value>& values) override
    {
        // The key is the table and its columns in order, such as "t,a,b"; the same columns in
        // another order get a statement of their own.
        std::string key = table;
        for (const std::string& c : columns)
            key += "," + c;
        // A reference into the map, null for a new shape. If prepare() throws, it stays null and
        // the next call tries again.
        sqlite3_stmt*& st = inserts_[key];
        if (!st) {
            std::string sql = "INSERT INTO " + table + " (", marks;
            for (std::size_t i = 0; i < columns.size(); ++i) {
                sql += (i ? ", " : "") + columns[i];
                marks += i ? ", ?" : "?";
            }
            st = prepare(sql + ") VALUES (" + marks + ")");
        }
        // The values lie flat, row after row: with 3 columns and 6 values, rows start at 0 and 3.
        for (std::size_t at = 0; at + columns.size() <= values.size(); at += columns.size()) {
            bind(st, values, at, columns.size());
            int rc = sqlite3_step(st);
            // Reset comes before the check, so that the kept statement can be bound again even
            // after a failed row.
            sqlite3_reset(st);
            if (rc != SQLITE_DONE)
                throw failure(table + ": " + sqlite3_errmsg(db_));
        }
    }

    // The file has one writer at a time, whichever station it imports.
    void begin_import(const std::string&) override { exec("BEGIN IMMEDIATE"); }
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not at the first write.
    void begin_schema() override { exec("BEGIN IMMEDIATE"); }
    bool is_postgres() const override { return false; }

private:
    // A busy or locked file after the wait, a full disk or an I/O error pass.
    db_error failure(const std::string& msg) const
    {
        // The low byte is the primary code: an extended 517 (busy snapshot) & 0xff gives 5,
        // SQLITE_BUSY.
        int rc = sqlite3_errcode(db_) & 0xff;
        return db_error(msg, rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_FULL || rc == SQLITE_IOERR);
    }

    sqlite3_stmt* prepare(const std::string& sql)
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw failure(std::string(sqlite3_errmsg(db_)) + " in: " + sql.substr(0, 200));
        return st;
    }

    void bind(sqlite3_stmt* st, const std::vector<db_value>& v, std::size_t from, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const db_value& x = v[from + i];
            // SQLite counts parameters from 1, the vector from 0.
            int at = static_cast<int>(i + 1), rc = SQLITE_OK;
            switch (x.k) {
            case db_value::kind::null: rc = sqlite3_bind_null(st, at); break;
            case db_value::kind::integer: rc = sqlite3_bind_int64(st, at, x.i); break;
            case db_value::kind::real: rc = sqlite3_bind_double(st, at, x.d); break;
            case db_value::kind::text:
                // SQLITE_TRANSIENT has SQLite copy the text, so the binding does not depend on the
                // caller's string staying alive.
                rc = sqlite3_bind_text(st, at, x.s.data(), static_cast<int>(x.s.size()), SQLITE_TRANSIENT);
                break;
            }
            if (rc != SQLITE_OK)
                throw failure(sqlite3_errmsg(db_));
        }
    }

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> inserts_;
};

} // namespace

std::unique_ptr<db_backend> db_open_sqlite(const std::string& path, bool read_only)
{
    return std::make_unique<sqlite_db>(path, read_only);
}

bool db_is_postgres(const std::string& dest)
{
    return dest.rfind("postgresql://", 0) == 0 || dest.rfind("postgres://", 0) == 0;
}

bool db_is_sqlite(const std::string& dest)
{
    auto ends = [&](const char* suffix) {
        std::string s = suffix;
        // The name must be longer than the suffix, so ".db" alone does not count; "line.sqlite"
        // has 11 characters, and its last 7 are compared from position 4.
        return dest.size() > s.size() && dest.compare(dest.size() - s.size(), s.size(), s) == 0;
    };
    // PostgreSQL is ruled out first, since a URI may also end in ".db".
    return !db_is_postgres(dest) && (ends(".sqlite") || ends(".db"));
}

std::unique_ptr<db_backend> db_open(const std::string& dest)
{
    // A non-empty answer is the reason for refusing dest, thrown before anything is opened.
    if (std::string why = db_check(dest); !why.empty())
        throw db_error(why);
    if (db_is_postgres(dest))
        return db_open_postgres(dest);
    return db_open_sqlite(dest);
}

std::unique_ptr<db_backend> db_open_read_only(const std::string& dest)
{
    if (std::string why = db_check(dest); !why.empty())
        throw db_error(why);
    if (db_is_postgres(dest))
        return db_open_postgres(dest, true);
    return db_open_sqlite(dest, true);
}
