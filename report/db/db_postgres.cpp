// The PostgreSQL backend over libpq: parameters go as text, many rows go in
// one COPY in its binary form (numbers as their bits, so that no value is
// formatted and read again), and the importer's transaction takes its station's row of
// import_station, so that two importers of the same file cannot both add its
// records while other stations' imports go on beside them.
#include "report/db/db_backend.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <libpq-fe.h>

namespace {

std::string text_of(const db_value& v)
{
    switch (v.k) {
    case db_value::kind::integer:
        return std::to_string(v.i);
    case db_value::kind::real: {
        if (std::isinf(v.d))
            return v.d > 0 ? "Infinity" : "-Infinity";
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", v.d);
        return b;
    }
    case db_value::kind::text:
        return v.s;
    case db_value::kind::null:
        break;
    }
    return {};
}

class result {
public:
    explicit result(PGresult* r) : r_(r) {}
    ~result() { PQclear(r_); }
    result(const result&) = delete;
    result& operator=(const result&) = delete;
    PGresult* get() const { return r_; }

private:
    PGresult* r_;
};

class postgres_db : public db_backend {
public:
    postgres_db(const std::string& uri, bool read_only)
    {
        // A server that does not answer is given up on after 10 s, unless the URI says otherwise.
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {"10", uri.c_str(), nullptr};
        conn_ = PQconnectdbParams(keys, values, 1);
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = trim(PQerrorMessage(conn_));
            bool refused = PQconnectionNeedsPassword(conn_) || login_refused(msg);
            PQfinish(conn_);
            conn_ = nullptr;
            throw db_error("cannot connect: " + msg, !refused);
        }
        // "already exists, skipping" and the like are no news to the user.
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        if (!read_only) {
            // The import's statements are short and many: compiling one is never
            // worth its time, which an estimate of rows on tables not analysed
            // since a catch-up can make tens of milliseconds a statement. A
            // server without JIT refuses the setting, which changes nothing.
            result r(PQexec(conn_, "SET jit = off"));
        }
        if (read_only) {
            result r(PQexec(conn_, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
            if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
                std::string msg = trim(PQresultErrorMessage(r.get()));
                PQfinish(conn_);
                throw db_error(msg);
            }
        }
    }
    ~postgres_db() override { PQfinish(conn_); }

    void exec(const std::string& sql) override
    {
        result r(PQexec(conn_, sql.c_str()));
        check(r.get());
    }

    std::vector<db_row> query(const std::string& sql, const std::vector<db_value>& params) override
    {
        // ? becomes $1, $2, ...; our statements hold no ? inside quotes.
        std::string q;
        int n = 0;
        for (char c : sql) {
            if (c != '?') {
                q += c;
                continue;
            }
            q += '$';
            q += std::to_string(++n);
        }
        std::vector<std::string> texts;
        std::vector<const char*> ptrs;
        for (const db_value& v : params)
            texts.push_back(text_of(v));
        for (std::size_t i = 0; i < params.size(); ++i)
            ptrs.push_back(params[i].k == db_value::kind::null ? nullptr : texts[i].c_str());
        result r(PQexecParams(conn_, q.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(), nullptr, nullptr, 0));
        check(r.get());
        std::vector<db_row> rows;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            db_row row;
            for (int c = 0; c < PQnfields(r.get()); ++c)
                row.push_back(PQgetisnull(r.get(), i, c) ? std::nullopt
                                                         : std::optional<std::string>(PQgetvalue(r.get(), i, c)));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void insert_rows(const std::string& table, const std::vector<std::string>& columns,
                     const std::vector<db_value>& values) override
    {
        if (values.empty())
            return;
        std::string sql = "COPY " + table + " (";
        for (std::size_t i = 0; i < columns.size(); ++i)
            sql += (i ? ", " : "") + columns[i];
        const std::vector<column_type>& types = types_of(table, columns);
        bool binary = std::find(types.begin(), types.end(), column_type::other) == types.end();
        // Built first: a timestamp's binary form is asked of the server.
        std::string data = binary ? binary_rows(types, values) : text_rows(columns.size(), values);
        {
            result r(PQexec(conn_, (sql + (binary ? ") FROM STDIN (FORMAT binary)" : ") FROM STDIN")).c_str()));
            if (PQresultStatus(r.get()) != PGRES_COPY_IN)
                throw db_error(table + ": " + trim(PQresultErrorMessage(r.get())), passing(r.get()));
        }
        if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(conn_, nullptr) != 1)
            throw db_error(table + ": " + trim(PQerrorMessage(conn_)), true);
        std::string error;
        bool pass = false;
        while (PGresult* r = PQgetResult(conn_)) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK && error.empty()) {
                error = trim(PQresultErrorMessage(r));
                pass = passing(r);
            }
            PQclear(r);
        }
        if (!error.empty())
            throw db_error(table + ": " + error, pass || lost());
    }

    // The station's row, made by its first import, locked FOR UPDATE: that
    // takes the UPDATE privilege, which a reader never has, and no other
    // station's import touches it. The wait is cut short (lock_timeout), so
    // that the caller comes back to its signals between tries.
    void begin_import(const std::string& station) override
    {
        // One round trip: the station as a quoted literal.
        char* quoted = PQescapeLiteral(conn_, station.data(), station.size());
        if (!quoted)
            throw db_error(trim(PQerrorMessage(conn_)), lost());
        std::string name = quoted;
        PQfreemem(quoted);
        exec("BEGIN; SET LOCAL lock_timeout = '200ms'; INSERT INTO import_station (station) VALUES (" + name +
             ") ON CONFLICT DO NOTHING; SELECT 1 FROM import_station WHERE station = " + name +
             " FOR UPDATE; SET LOCAL lock_timeout = 0");
    }

    // A lock on schema_version that conflicts with every writer's and with
    // no reader's (a reader may only take ACCESS SHARE). The table is made
    // first on its own: two importers making it at the same moment may see
    // one of them fail, and the other's table is then there.
    void begin_schema() override
    {
        for (int attempt = 0;; ++attempt) {
            try {
                exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
                break;
            } catch (const db_error&) {
                if (attempt == 2)
                    throw;
            }
        }
        exec("BEGIN; LOCK TABLE schema_version IN EXCLUSIVE MODE");
    }
    bool is_postgres() const override { return true; }

private:
    // Only a refused login or a missing database is for good; every other
    // failure to connect (no answer, starting up, shutting down, recovery,
    // no slot left, a full disk) passes. The server says which in words only.
    static bool login_refused(const std::string& msg)
    {
        for (const char* s : {"authentication failed", "no pg_hba.conf entry", "pg_hba.conf rejects", "does not exist",
                              "not permitted to log in", "no password supplied", "permission denied"})
            if (msg.find(s) != std::string::npos)
                return true;
        return false;
    }

    // Passing: a lost connection, or the classes connection exception (08),
    // insufficient resources (53: disk full, out of memory, too many
    // connections), operator intervention (57: shutdown, cannot connect now),
    // system error (58) and transaction rollback (40: serialization, deadlock).
    bool passing(const PGresult* r) const
    {
        if (lost())
            return true;
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        std::string cls = state ? std::string(state).substr(0, 2) : "";
        return cls == "08" || cls == "53" || cls == "57" || cls == "58" || cls == "40";
    }

    // Another importer of the station holds its turn past lock_timeout.
    static bool busy(const PGresult* r)
    {
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        return state && std::string(state) == "55P03";
    }

    static std::string trim(std::string s)
    {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    void check(PGresult* r)
    {
        ExecStatusType st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
            throw db_error(trim(PQresultErrorMessage(r)), passing(r), busy(r));
    }

    bool lost() const { return PQstatus(conn_) != CONNECTION_OK; }

    // The column types that COPY's binary form is written for here; a table
    // with a column of another type goes as text.
    enum class column_type { int8, int4, float8, text, timestamptz, other };

    const std::vector<column_type>& types_of(const std::string& table, const std::vector<std::string>& columns)
    {
        std::string key = table;
        for (const std::string& c : columns)
            key += " " + c;
        auto known = types_.find(key);
        if (known != types_.end())
            return known->second;
        std::map<std::string, std::string> of;
        for (const db_row& r : query("SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
                                     "WHERE attrelid = to_regclass(?) AND attnum > 0 AND NOT attisdropped",
                                     {db_value::of(table)}))
            of[r[0].value_or("")] = r[1].value_or("");
        std::vector<column_type> types;
        for (const std::string& c : columns) {
            const std::string& t = of[c];
            types.push_back(t == "bigint"                     ? column_type::int8
                            : t == "integer"                  ? column_type::int4
                            : t == "double precision"         ? column_type::float8
                            : t == "text"                     ? column_type::text
                            : t == "timestamp with time zone" ? column_type::timestamptz
                                                              : column_type::other);
        }
        return types_.emplace(key, std::move(types)).first->second;
    }

    static std::string text_rows(std::size_t columns, const std::vector<db_value>& values)
    {
        std::string data;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const db_value& v = values[i];
            if (v.k == db_value::kind::null) {
                data += "\\N";
            } else {
                for (char c : text_of(v)) {
                    if (c == '\\' || c == '\t' || c == '\n' || c == '\r')
                        data += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
                    else
                        data += c;
                }
            }
            data += (i + 1) % columns ? '\t' : '\n';
        }
        return data;
    }

    // COPY's binary form: a signature, flags and an empty extension; each
    // row its number of fields, each field its length (-1: NULL) and its
    // bytes in network order; -1 at the end.
    std::string binary_rows(const std::vector<column_type>& types, const std::vector<db_value>& values)
    {
        std::string data("PGCOPY\n\377\r\n\0", 11);
        put_be(data, std::uint32_t{0}, 4);
        put_be(data, std::uint32_t{0}, 4);
        data.reserve(values.size() * 12);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::size_t c = i % types.size();
            if (c == 0)
                put_be(data, types.size(), 2);
            const db_value& v = values[i];
            if (v.k == db_value::kind::null) {
                put_be(data, std::uint32_t{0xFFFFFFFF}, 4);
                continue;
            }
            switch (types[c]) {
            case column_type::int8:
                put_be(data, 8, 4);
                put_be(data, static_cast<std::uint64_t>(whole(v)), 8);
                break;
            case column_type::int4: {
                std::int64_t n = whole(v);
                if (n < INT32_MIN || n > INT32_MAX)
                    throw db_error("integer out of range: " + std::to_string(n));
                put_be(data, 4, 4);
                put_be(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(n)), 4);
                break;
            }
            case column_type::float8: {
                double d = real_of(v);
                std::uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                put_be(data, 8, 4);
                put_be(data, bits, 8);
                break;
            }
            case column_type::text: {
                std::string t = text_of(v);
                put_be(data, t.size(), 4);
                data += t;
                break;
            }
            case column_type::timestamptz: {
                const std::string& t = timestamp_bits(text_of(v));
                put_be(data, t.size(), 4);
                data += t;
                break;
            }
            case column_type::other:
                break;
            }
        }
        put_be(data, std::uint32_t{0xFFFF}, 2);
        return data;
    }

    static void put_be(std::string& to, std::uint64_t v, int bytes)
    {
        for (int b = bytes - 1; b >= 0; --b)
            to += static_cast<char>((v >> (8 * b)) & 0xFF);
    }

    // A value for a number column; a text (a row read back and written
    // again) as the server would read it.
    static std::int64_t whole(const db_value& v)
    {
        if (v.k == db_value::kind::integer)
            return v.i;
        char* end = nullptr;
        errno = 0;
        long long n = v.k == db_value::kind::text ? std::strtoll(v.s.c_str(), &end, 10) : 0;
        if (v.k != db_value::kind::text || v.s.empty() || *end || errno)
            throw db_error("not a whole number, for an integer column: " + text_of(v));
        return n;
    }

    static double real_of(const db_value& v)
    {
        if (v.k == db_value::kind::real)
            return v.d;
        if (v.k == db_value::kind::integer)
            return static_cast<double>(v.i);
        char* end = nullptr;
        double d = std::strtod(v.s.c_str(), &end);
        if (v.s.empty() || *end)
            throw db_error("not a number, for a double precision column: " + v.s);
        return d;
    }

    // A timestamp as text (the server's own, from CURRENT_TIMESTAMP) in its
    // binary form, asked of the server once for each text.
    const std::string& timestamp_bits(const std::string& text)
    {
        if (text == timestamp_text_ && !timestamp_bits_.empty())
            return timestamp_bits_;
        const char* p[] = {text.c_str()};
        result r(PQexecParams(conn_, "SELECT CAST($1 AS timestamptz)", 1, nullptr, p, nullptr, nullptr, 1));
        check(r.get());
        timestamp_text_ = text;
        timestamp_bits_.assign(PQgetvalue(r.get(), 0, 0), static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
        return timestamp_bits_;
    }

    std::map<std::string, std::vector<column_type>> types_;
    std::string timestamp_text_, timestamp_bits_;

    PGconn* conn_ = nullptr;
};

} // namespace

std::unique_ptr<db_backend> db_open_postgres(const std::string& uri, bool read_only)
{
    return std::make_unique<postgres_db>(uri, read_only);
}

std::string db_check(const std::string& dest)
{
    if (!db_is_postgres(dest))
        return db_is_sqlite(dest) ? "" : "neither a postgresql:// URI nor an SQLite file (a path ending in .sqlite or .db)";
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(dest.c_str(), &err);
    if (!opts) {
        // libpq quotes the part it could not read, which may be the password.
        std::string msg = err ? err : "out of memory";
        PQfreemem(err);
        msg = msg.substr(0, msg.find_first_of(":\"\n"));
        while (!msg.empty() && msg.back() == ' ')
            msg.pop_back();
        return "the URI does not parse: " + msg;
    }
    // libpq takes any port text here and only fails on it when connecting,
    // which would read as a server that does not answer.
    std::string port;
    for (PQconninfoOption* o = opts; o->keyword; ++o)
        if (std::string(o->keyword) == "port" && o->val)
            port = o->val;
    PQconninfoFree(opts);
    if (port.find_first_not_of("0123456789,") != std::string::npos)
        return "the URI does not parse: the port \"" + port + "\" is not a number";
    return {};
}

std::string db_shown(const std::string& dest)
{
    if (!db_is_postgres(dest))
        return db_is_sqlite(dest) ? dest : "(given, not shown)";
    // Rebuilt from its parts, so that a password given anywhere in it stays out.
    PQconninfoOption* opts = PQconninfoParse(dest.c_str(), nullptr);
    if (!opts)
        return dest.substr(0, dest.find("://") + 3) + "...";
    std::string user, host, port, db;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        std::string k = o->keyword, v = o->val ? o->val : "";
        if (k == "user")
            user = v;
        else if (k == "host")
            host = v;
        else if (k == "port")
            port = v;
        else if (k == "dbname")
            db = v;
    }
    PQconninfoFree(opts);
    return "postgresql://" + (user.empty() ? "" : user + "@") + host + (port.empty() ? "" : ":" + port) + "/" + db;
}

bool db_has_password(const std::string& dest)
{
    if (!db_is_postgres(dest))
        return false;
    PQconninfoOption* opts = PQconninfoParse(dest.c_str(), nullptr);
    bool found = false;
    for (PQconninfoOption* o = opts; o && o->keyword; ++o)
        found = found || (std::string(o->keyword) == "password" && o->val && *o->val);
    PQconninfoFree(opts);
    return found;
}
