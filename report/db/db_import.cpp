// The import. A stored file keeps the number of bytes imported and the hash
// of those bytes; a file of the same station whose start hashes the same is
// that file, perhaps grown, and only what lies past those bytes is new. Each
// header and record also keeps the hash of the file up to its end, so that a
// file ending where a stored file has a header or record with that hash is
// the start of that file. A file is read twice: once to hash its start at the
// lengths the database knows, once to import.
// Values and limits are stored as the station held them, in single precision
// (exactly, as doubles), so that comparing them in SQL judges as it did.
#include "report/db/db_import.h"

#include "report/read/datafile_read.h"
#include "report/figures/judge.h"
#include "report/read/line_reader.h"
#include "report/db/line_views.h"
#include "report/read/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* schema = R"(
CREATE TABLE IF NOT EXISTS datafile (
    id             BIGINT PRIMARY KEY,
    station        TEXT NOT NULL, -- may be NULL in a database brought up to date (added_columns)
    path           TEXT NOT NULL,
    header_hash    TEXT NOT NULL,
    imported_bytes BIGINT NOT NULL,
    prefix_hash    TEXT NOT NULL,
    records        BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS datafile_by_header ON datafile (station, header_hash);
CREATE TABLE IF NOT EXISTS run (
    file_id   BIGINT NOT NULL REFERENCES datafile (id),
    run_seq   INTEGER NOT NULL,
    line      BIGINT NOT NULL,
    test_item TEXT NOT NULL,
    test_mode TEXT NOT NULL,
    data_path TEXT NOT NULL,
    prefix_hash TEXT NOT NULL,
    PRIMARY KEY (file_id, run_seq)
);
CREATE TABLE IF NOT EXISTS run_limit (
    file_id     BIGINT NOT NULL,
    run_seq     INTEGER NOT NULL,
    pos         INTEGER NOT NULL,
    testnum     INTEGER NOT NULL,
    description TEXT NOT NULL,
    unit        TEXT NOT NULL,
    his         DOUBLE PRECISION,
    los         DOUBLE PRECISION,
    PRIMARY KEY (file_id, run_seq, pos),
    FOREIGN KEY (file_id, run_seq) REFERENCES run (file_id, run_seq)
);
CREATE TABLE IF NOT EXISTS device (
    file_id       BIGINT NOT NULL REFERENCES datafile (id),
    dnum          INTEGER NOT NULL,
    tests         INTEGER NOT NULL,
    first_verdict TEXT NOT NULL,
    last_verdict  TEXT NOT NULL,
    PRIMARY KEY (file_id, dnum)
);
CREATE TABLE IF NOT EXISTS record (
    file_id    BIGINT NOT NULL,
    seq        BIGINT NOT NULL,
    line       BIGINT NOT NULL,
    run_seq    INTEGER NOT NULL,
    dnum       INTEGER NOT NULL,
    verdict    TEXT NOT NULL,
    recomputed TEXT NOT NULL,
    prefix_hash TEXT NOT NULL,
    imported_at TIMESTAMPTZ, -- written by the import; NULL: imported before import times were kept
    live       INTEGER NOT NULL,
    PRIMARY KEY (file_id, seq),
    FOREIGN KEY (file_id, run_seq) REFERENCES run (file_id, run_seq),
    FOREIGN KEY (file_id, dnum) REFERENCES device (file_id, dnum) DEFERRABLE INITIALLY DEFERRED
);
-- A device's records; SQLite also needs it to check the key above cheaply.
CREATE INDEX IF NOT EXISTS record_by_device ON record (file_id, dnum, seq);
-- No foreign key to record: the import adds a record's measurements in the
-- same transaction as the record, and checking six rows per record halves the
-- speed of catching up on a large file.
CREATE TABLE IF NOT EXISTS measurement (
    file_id BIGINT NOT NULL,
    seq     BIGINT NOT NULL,
    pos     INTEGER NOT NULL,
    value   DOUBLE PRECISION,
    ok      INTEGER NOT NULL,
    PRIMARY KEY (file_id, seq, pos)
);
)";

// The columns that came after the first version of the schema, with what a
// database made before them gives its rows when it is brought up to date.
struct added_column {
    const char* table;
    const char* column;
    const char* type;
};
constexpr added_column added_columns[] = {
    // Unknown: the earlier import knew files by content alone, across
    // stations. A file gets its station when its station imports it again.
    {"datafile", "station", "TEXT"},
    // Filled in at that import too, from the file itself.
    {"run", "prefix_hash", "TEXT"},
    {"record", "prefix_hash", "TEXT"},
    // Unknown: NULL.
    {"record", "imported_at", "TIMESTAMPTZ"},
    // Before the follower every record was imported after the fact.
    {"record", "live", "INTEGER NOT NULL DEFAULT 0"},
};

bool has_column(db_backend& db, const char* table, const char* column)
{
    const char* sql = db.is_postgres() ? "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
                                         "AND table_name = ? AND column_name = ?"
                                       : "SELECT 1 FROM pragma_table_info(?) WHERE name = ?";
    return !db.query(sql, {db_value::of(std::string(table)), db_value::of(std::string(column))}).empty();
}

bool old_schema(db_backend& db)
{
    if (!has_column(db, "datafile", "id"))
        return false;
    for (const added_column& c : added_columns)
        if (!has_column(db, c.table, c.column))
            return true;
    return false;
}

// Brings the tables of an earlier m2-report up to date, in the caller's
// transaction; the notice says what was done, empty when nothing was.
std::string migrate(db_backend& db)
{
    if (!old_schema(db))
        return {};
    std::string added;
    for (const added_column& c : added_columns) {
        if (has_column(db, c.table, c.column))
            continue;
        db.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.type);
        added += std::string(added.empty() ? "" : ", ") + c.table + "." + c.column;
        // The schema makes it again on (station, header_hash).
        if (std::string(c.column) == "station")
            db.exec("DROP INDEX IF EXISTS datafile_by_header");
    }
    return "made by an earlier m2-report, brought up to date (added " + added +
           "); a file imported before gets its station when its station imports it again";
}

std::string hex(std::uint64_t h)
{
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
}

db_value real_or_null(float v)
{
    return std::isnan(v) ? db_value::null() : db_value::of(static_cast<double>(v));
}

// Text from a file (or its path) as a text column takes it: PostgreSQL
// refuses bytes that are no UTF-8, so each becomes U+FFFD, in both databases.
db_value text(std::string_view s)
{
    return db_value::of(utf8_clean(s));
}

std::int64_t to_int(const std::optional<std::string>& s)
{
    return s ? std::stoll(*s) : 0;
}

// The file's first header, to look up the stored files that begin with it.
struct header_probe : datafile_sink {
    bool found = false, complete = false;
    std::uint64_t hash = 0;
    std::string reason;
    void on_header(const datafile_header& h) override
    {
        found = true;
        complete = h.complete;
        hash = h.hash;
        stop = true;
    }
    void on_record(const datafile_record&) override {}
    void on_problem(const datafile_problem& p) override
    {
        if (p.kind == problem_kind::missing || p.kind == problem_kind::no_header)
            reason = p.message;
    }
};

struct stored_file {
    std::int64_t id = 0;
    std::uint64_t bytes = 0;
    std::string hash;
    bool has_station = true; // false: imported before files carried their station
};

// The longest stored prefix that the file still starts with, if any.
std::optional<stored_file> match_prefix(const std::string& path, std::vector<stored_file> cands)
{
    std::sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<stored_file> best;
    std::uint64_t h = prefix_hash_start, done = 0;
    std::vector<char> buf(1 << 20);
    std::size_t next = 0;
    while (next < cands.size()) {
        if (done == cands[next].bytes) {
            if (hex(h) == cands[next].hash)
                best = cands[next];
            ++next;
            continue;
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cands[next].bytes - done));
        ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // shorter than what was imported: not that file any more
        h = prefix_hash_update(h, buf.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return best;
}

const std::vector<std::string> record_columns = {"file_id",    "seq",         "line",        "run_seq", "dnum",
                                                 "verdict",    "recomputed",  "prefix_hash", "live",    "imported_at"};

// Where the file's readable content ends: the hash up to its last record, or
// up to a header after it.
struct end_probe : datafile_sink {
    bool at_header = true;
    int run = 0;
    std::uint64_t seq = 0, hash = 0;
    void on_header(const datafile_header& h) override
    {
        if (!h.complete)
            return;
        at_header = true;
        run = h.seq;
        hash = h.hash;
    }
    void on_record(const datafile_record& r) override
    {
        at_header = false;
        seq = r.seq;
        hash = r.hash;
    }
    void on_problem(const datafile_problem&) override {}
};

// The stored file among cands whose start the file is, if any.
std::optional<std::int64_t> start_of(db_backend& db, const std::string& path, const std::vector<stored_file>& cands)
{
    end_probe end;
    datafile_read_options opt;
    opt.hash = true;
    if (cands.empty() || !datafile_read(path, end, opt))
        return std::nullopt;
    const char* sql = end.at_header ? "SELECT 1 FROM run WHERE file_id = ? AND run_seq = ? AND prefix_hash = ?"
                                    : "SELECT 1 FROM record WHERE file_id = ? AND seq = ? AND prefix_hash = ?";
    std::int64_t at = end.at_header ? std::int64_t{end.run} : static_cast<std::int64_t>(end.seq);
    for (const stored_file& c : cands)
        if (!db.query(sql, {db_value::of(c.id), db_value::of(at), db_value::of(hex(end.hash))}).empty())
            return c.id;
    return std::nullopt;
}

void rollback(db_backend& db)
{
    try {
        db.exec("ROLLBACK");
    } catch (const db_error&) {
        // The connection is gone; the transaction went with it.
    }
}

struct device_state {
    std::uint32_t tests = 0;
    bool first_ok = false, last_ok = false, touched = false;
};

class import_sink : public datafile_sink {
public:
    // fill_hashes: the stored records and headers lack their hashes (imported
    // before they were kept), which this read supplies.
    import_sink(db_backend& db, std::int64_t file_id, std::uint64_t old_bytes, int old_runs, bool live,
                std::string imported_at, bool fill_hashes)
        : db_(db), id_(file_id), old_bytes_(old_bytes), old_runs_(old_runs), live_(live),
          imported_at_(std::move(imported_at)), fill_hashes_(fill_hashes), devices_(65536)
    {
    }

    void on_header(const datafile_header& h) override
    {
        limits_ = h.items;
        run_ = h.seq;
        if (!h.complete)
            return;
        bump(h.end, h.hash);
        if (h.seq <= old_runs_ || h.start < old_bytes_) {
            stored_hash(0, h.seq, h.hash);
            return;
        }
        flush();
        db_.insert_rows("run", {"file_id", "run_seq", "line", "test_item", "test_mode", "data_path", "prefix_hash"},
                        {db_value::of(id_), db_value::of(std::int64_t{h.seq}), db_value::of(std::int64_t{h.line}),
                         text(h.test_item), text(h.test_mode), text(h.data_path),
                         db_value::of(hex(h.hash))});
        std::vector<db_value> rows;
        for (std::size_t i = 0; i < h.items.size(); ++i) {
            const item_limit& it = h.items[i];
            for (db_value v : {db_value::of(id_), db_value::of(std::int64_t{h.seq}),
                               db_value::of(static_cast<std::int64_t>(i + 1)), db_value::of(std::int64_t{it.number}),
                               text(it.desc), text(it.unit), real_or_null(it.his), real_or_null(it.los)})
                rows.push_back(std::move(v));
        }
        db_.insert_rows("run_limit", {"file_id", "run_seq", "pos", "testnum", "description", "unit", "his", "los"}, rows);
    }

    void on_record(const datafile_record& r) override
    {
        device_state& d = devices_[r.dnum];
        if (d.tests == 0)
            d.first_ok = r.ok;
        ++d.tests;
        d.last_ok = r.ok;
        if (r.start < old_bytes_) {
            stored_hash(1, static_cast<std::int64_t>(r.seq), r.hash);
            return;
        }
        d.touched = true;
        bump(r.end, r.hash);
        ++new_records_;
        bool all = true;
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            bool ok = judge_pass(r.values[i], limits_[i].his, limits_[i].los);
            all = all && ok;
            for (db_value v : {db_value::of(id_), db_value::of(static_cast<std::int64_t>(r.seq)),
                               db_value::of(static_cast<std::int64_t>(i + 1)), real_or_null(r.values[i]),
                               db_value::of(std::int64_t{ok ? 1 : 0})})
                measurements_.push_back(std::move(v));
        }
        for (db_value v : {db_value::of(id_), db_value::of(static_cast<std::int64_t>(r.seq)),
                           db_value::of(std::int64_t{r.line}), db_value::of(std::int64_t{run_}),
                           db_value::of(std::int64_t{r.dnum}), db_value::of(std::string(r.ok ? "OK" : "NG")),
                           db_value::of(std::string(all ? "OK" : "NG")), db_value::of(hex(r.hash)),
                           db_value::of(std::int64_t{live_ ? 1 : 0}), db_value::of(imported_at_)})
            records_.push_back(std::move(v));
        if (records_.size() >= record_columns.size() * 20000)
            flush();
    }

    void on_problem(const datafile_problem&) override {} // the summary tells them

    void finish()
    {
        flush();
        if (hash_table_) {
            flush_hashes();
            for (const char* sql : {"UPDATE run SET prefix_hash = (SELECT h.prefix_hash FROM hash_new h WHERE h.kind = 0 "
                                    "AND h.seq = run.run_seq) WHERE file_id = ? AND prefix_hash IS NULL",
                                    "UPDATE record SET prefix_hash = (SELECT h.prefix_hash FROM hash_new h WHERE h.kind = 1 "
                                    "AND h.seq = record.seq) WHERE file_id = ? AND prefix_hash IS NULL"})
                db_.query(sql, {db_value::of(id_)});
        }
        std::vector<db_value> rows;
        for (std::size_t n = 0; n < devices_.size(); ++n) {
            const device_state& d = devices_[n];
            if (!d.touched)
                continue;
            for (db_value v : {db_value::of(id_), db_value::of(static_cast<std::int64_t>(n)),
                               db_value::of(static_cast<std::int64_t>(d.tests)),
                               db_value::of(std::string(d.first_ok ? "OK" : "NG")),
                               db_value::of(std::string(d.last_ok ? "OK" : "NG"))})
                rows.push_back(std::move(v));
        }
        if (rows.empty())
            return;
        db_.exec("CREATE TEMP TABLE IF NOT EXISTS device_new (file_id BIGINT, dnum INTEGER, tests INTEGER, "
                 "first_verdict TEXT, last_verdict TEXT); DELETE FROM device_new");
        db_.insert_rows("device_new", {"file_id", "dnum", "tests", "first_verdict", "last_verdict"}, rows);
        db_.exec("INSERT INTO device (file_id, dnum, tests, first_verdict, last_verdict) "
                 "SELECT file_id, dnum, tests, first_verdict, last_verdict FROM device_new WHERE true "
                 "ON CONFLICT (file_id, dnum) DO UPDATE SET tests = excluded.tests, "
                 "first_verdict = excluded.first_verdict, last_verdict = excluded.last_verdict");
    }

    std::uint64_t new_records() const { return new_records_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t hash() const { return hash_; }
    bool grew() const { return grew_; }

private:
    void bump(std::uint64_t end, std::uint64_t hash)
    {
        if (end > old_bytes_ && end > bytes_) {
            bytes_ = end;
            hash_ = hash;
            grew_ = true;
        }
    }

    // kind 0: a header by its run, 1: a record by its seq.
    void stored_hash(int kind, std::int64_t seq, std::uint64_t hash)
    {
        if (!fill_hashes_)
            return;
        if (!hash_table_)
            db_.exec("CREATE TEMP TABLE IF NOT EXISTS hash_new (kind INTEGER, seq BIGINT, prefix_hash TEXT, "
                     "PRIMARY KEY (kind, seq)); DELETE FROM hash_new");
        hash_table_ = true;
        for (db_value v : {db_value::of(std::int64_t{kind}), db_value::of(seq), db_value::of(hex(hash))})
            hashes_.push_back(std::move(v));
        if (hashes_.size() >= 3 * 20000)
            flush_hashes();
    }

    void flush_hashes()
    {
        db_.insert_rows("hash_new", {"kind", "seq", "prefix_hash"}, hashes_);
        hashes_.clear();
    }

    void flush()
    {
        db_.insert_rows("record", record_columns, records_);
        db_.insert_rows("measurement", {"file_id", "seq", "pos", "value", "ok"}, measurements_);
        records_.clear();
        measurements_.clear();
    }

    db_backend& db_;
    std::int64_t id_;
    std::uint64_t old_bytes_;
    int old_runs_;
    bool live_;
    std::string imported_at_;
    bool fill_hashes_, hash_table_ = false;
    std::vector<db_value> hashes_;
    std::vector<item_limit> limits_;
    int run_ = 0;
    std::vector<device_state> devices_;
    std::vector<db_value> records_, measurements_;
    std::uint64_t new_records_ = 0, bytes_ = 0, hash_ = 0;
    bool grew_ = false;
};

} // namespace

std::string host_name()
{
    char b[256] = {};
    if (::gethostname(b, sizeof b - 1) != 0 || b[0] == '\0')
        return "station";
    return b;
}

bool db_schema_is_old(db_backend& db)
{
    return old_schema(db);
}

std::string db_create_schema(db_backend& db)
{
    db.begin_exclusive();
    try {
        std::string notice = migrate(db);
        db.exec(schema);
        std::string views = line_views_sql;
        // SQLite has no date_trunc; the one use the views make of it, spelled for SQLite.
        const std::string hour = "date_trunc('hour', first_imported_at)";
        for (std::size_t at; !db.is_postgres() && (at = views.find(hour)) != std::string::npos;)
            views.replace(at, hour.size(), "strftime('%Y-%m-%d %H:00:00', first_imported_at)");
        db.exec(views);
        db.exec("COMMIT");
        return notice;
    } catch (const db_error&) {
        rollback(db);
        throw;
    }
}

db_file_result db_import_file(db_backend& db, const std::string& path, const db_import_options& opt)
{
    using outcome = db_file_result::outcome;
    db_file_result res;
    auto done = [&](outcome what, std::string msg) {
        res.what = what;
        res.message = path + ": " + msg;
        return res;
    };
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return done(outcome::not_yet, "not imported yet: the file is empty");
    header_probe probe;
    datafile_read_options ropt;
    ropt.hash = true;
    datafile_read(path, probe, ropt);
    if (!probe.found) {
        return done(outcome::refused, "not imported: " + (probe.reason.empty() ? "no readable header" : probe.reason));
    }
    if (!probe.complete)
        return done(outcome::not_yet, "not imported yet: the file ends inside its header");

    db.begin_exclusive();
    try {
        std::vector<stored_file> cands;
        for (const db_row& r : db.query("SELECT id, imported_bytes, prefix_hash, station FROM datafile "
                                        "WHERE (station = ? OR station IS NULL) AND header_hash = ?",
                                        {text(opt.station), db_value::of(hex(probe.hash))}))
            cands.push_back({to_int(r[0]), static_cast<std::uint64_t>(to_int(r[1])), r[2].value_or(""), r[3].has_value()});
        std::optional<stored_file> known = match_prefix(path, cands);
        std::int64_t id;
        std::uint64_t old_bytes = 0, old_records = 0;
        int old_runs = 0;
        if (known) {
            id = known->id;
            old_bytes = known->bytes;
            if (!known->has_station) {
                // Its content says it is this station's file.
                db.query("UPDATE datafile SET station = ? WHERE id = ?", {text(opt.station), db_value::of(id)});
                res.notice = path + ": file " + std::to_string(id) + ", imported before files carried their station, " +
                             "is station " + opt.station + "'s";
            }
            auto row = db.query("SELECT records, (SELECT COALESCE(MAX(run_seq), 0) FROM run WHERE file_id = ?) "
                                "FROM datafile WHERE id = ?",
                                {db_value::of(id), db_value::of(id)});
            old_records = static_cast<std::uint64_t>(to_int(row.at(0)[0]));
            old_runs = static_cast<int>(to_int(row.at(0)[1]));
        } else if (std::optional<std::int64_t> whole = start_of(db, path, cands)) {
            db.exec("COMMIT");
            res.file_id = *whole;
            return done(outcome::nothing_new, "nothing new: it is the start of file " + std::to_string(*whole) +
                                                  " (an older copy?)");
        } else {
            auto same_path = db.query("SELECT id FROM datafile WHERE station = ? AND path = ? ORDER BY id DESC",
                                      {text(opt.station), text(path)});
            id = to_int(db.query("SELECT COALESCE(MAX(id), 0) + 1 FROM datafile").at(0)[0]);
            if (!same_path.empty())
                res.notice = path + ": no longer starts as the file imported from here before (file " +
                             *same_path[0][0] + "), so it is imported as a new file (overwritten at the station?)";
            db.insert_rows("datafile",
                           {"id", "station", "path", "header_hash", "imported_bytes", "prefix_hash", "records"},
                           {db_value::of(id), text(opt.station), text(path),
                            db_value::of(hex(probe.hash)), db_value::of(std::int64_t{0}),
                            db_value::of(hex(prefix_hash_start)), db_value::of(std::int64_t{0})});
        }

        std::string now = db.query("SELECT CURRENT_TIMESTAMP").at(0)[0].value_or("");
        import_sink sink(db, id, old_bytes, old_runs, opt.live, now, known && !known->has_station);
        if (!datafile_read(path, sink, ropt))
            throw db_error("the file could not be read a second time");
        sink.finish();
        if (sink.grew())
            db.query("UPDATE datafile SET path = ?, imported_bytes = ?, prefix_hash = ?, records = ? WHERE id = ?",
                     {text(path), db_value::of(static_cast<std::int64_t>(sink.bytes())),
                      db_value::of(hex(sink.hash())), db_value::of(static_cast<std::int64_t>(old_records + sink.new_records())),
                      db_value::of(id)});
        // Readers that follow the line hear of it when the records are committed.
        if (db.is_postgres() && sink.grew())
            db.exec(std::string("NOTIFY ") + db_change_channel);
        db.exec("COMMIT");
        res.file_id = id;
        res.new_records = sink.new_records();
        std::string n = std::to_string(sink.new_records()), file = std::to_string(id);
        if (!known)
            return done(outcome::imported, "imported as file " + file + ", " + n + " records");
        if (sink.new_records())
            return done(outcome::added, n + " new records added to file " + file);
        return done(outcome::nothing_new, "nothing new (file " + file + ")");
    } catch (...) {
        rollback(db);
        throw;
    }
}

db_import_result db_import(db_backend& db, const std::vector<std::string>& paths, const db_import_options& opt,
                           const std::function<void(const std::string&)>& say)
{
    if (std::string notice = db_create_schema(db); !notice.empty())
        say("database: " + notice);
    db_import_result res;
    for (const std::string& p : paths) {
        try {
            db_file_result r = db_import_file(db, p, opt);
            if (!r.notice.empty())
                say(r.notice);
            say(r.message);
            bool ok = r.what != db_file_result::outcome::refused && r.what != db_file_result::outcome::not_yet;
            ++(ok ? res.files_imported : res.files_failed);
            res.new_records += r.new_records;
        } catch (const std::exception& e) {
            say(p + ": not imported: " + e.what());
            ++res.files_failed;
        }
    }
    return res;
}
