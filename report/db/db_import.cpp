// The import. A stored file keeps how far it was imported, the hash of its
// bytes up to there, and what the reader needs to go on from there (the line,
// the header in force, the run of devices); the import checks that the last
// record's bytes are still those it imported and reads only what follows, so
// that a new record costs the same however long the file is. A file is known
// first by its station and path, as the follower sees it, and what it is to
// the stored file is decided in one place (identify). A path not seen
// before is looked up by content, so that a copy of an imported file given
// again adds nothing. Whatever a file shows, the work stays with it and its
// station: a cut takes away what the cut records gave its station's figures.
// The import goes in chunks, each a transaction that stores its position, so
// a kill loses one chunk's work at most; after reading a chunk it reads the
// same bytes again, and a file that changed meanwhile is read again from the
// start of the decision.
// Values and limits are stored as the station held them, in single precision
// (exactly, as doubles), so that comparing them in SQL judges as it did.
#include "report/db/db_import.h"

#include "report/db/db_charts.h"
#include "report/db/db_schema.h"
#include "report/figures/device_run.h"
#include "report/figures/judge.h"
#include "report/read/datafile_read.h"
#include "report/read/line_reader.h"
#include "report/read/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

std::string hex(std::uint64_t h)
{
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
}

std::uint64_t unhex(const std::optional<std::string>& s)
{
    return s ? std::strtoull(s->c_str(), nullptr, 16) : 0;
}

db_value real_or_null(float v)
{
    return std::isnan(v) ? db_value::null() : db_value::of(static_cast<double>(v));
}

// Text from a file (or its path) as a text column takes it: PostgreSQL
// refuses bytes that are no UTF-8 and the byte 0, so each becomes U+FFFD, in
// both databases.
db_value text(std::string_view s)
{
    std::string clean = utf8_clean(s), out;
    for (char c : clean) {
        if (c == '\0')
            out += utf8_replacement;
        else
            out += c;
    }
    return db_value::of(std::move(out));
}

std::int64_t to_int(const std::optional<std::string>& s)
{
    return s ? std::stoll(*s) : 0;
}

db_value num(std::uint64_t v)
{
    return db_value::of(static_cast<std::int64_t>(v));
}

void rollback(db_backend& db)
{
    try {
        db.exec("ROLLBACK");
    } catch (const db_error&) {
        // The connection is gone; the transaction went with it.
    }
}

// The file changed while it was read: the step starts again.
struct file_changed {};

// Reads [from, to) of fd into the running hash h; false when the file no
// longer holds those bytes.
bool hash_range(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t& h)
{
    std::vector<char> buf(1 << 20);
    while (from < to) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - from));
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        h = prefix_hash_update(h, buf.data(), static_cast<std::size_t>(n));
        from += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The file's first header, to look up the stored files that begin with it.
struct header_probe : datafile_sink {
    bool found = false, complete = false, no_header = false;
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
        no_header = no_header || p.kind == problem_kind::no_header;
    }
};

// A stored file with the place its import goes on from.
struct stored_file {
    std::int64_t id = 0;
    std::uint64_t bytes = 0, hash = 0, records = 0;
    bool has_station = true; // false: imported before files carried their station
    bool has_place = false;  // false: imported before places were kept; read from the start
    datafile_resume place;
    std::uint64_t tail_start = 0, tail_hash = 0;
    std::int64_t device_run = 0;
    unsigned last_dnum = 0;
    bool run_open = true;
    std::optional<std::pair<std::int64_t, std::int64_t>> node; // device and inode when last read, if known
    bool emptied = false;
    std::optional<std::string> station; // as stored
};

const char* file_columns = "id, imported_bytes, prefix_hash, records, station, at_line, in_line, tail_start, tail_hash, "
                           "run_seq, records_read, device_run, last_dnum, run_open, dev, ino, emptied";

// A device and inode as the columns keep them (the bits of each in a BIGINT).
std::pair<std::int64_t, std::int64_t> node_of(const struct stat& st)
{
    return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino)};
}

stored_file file_of(const db_row& r)
{
    stored_file f;
    f.id = to_int(r[0]);
    f.bytes = static_cast<std::uint64_t>(to_int(r[1]));
    f.hash = unhex(r[2]);
    f.records = static_cast<std::uint64_t>(to_int(r[3]));
    f.has_station = r[4].has_value();
    f.station = r[4];
    f.has_place = r[5].has_value();
    if (r[14] && r[15])
        f.node = std::pair{to_int(r[14]), to_int(r[15])};
    f.emptied = to_int(r[16]) != 0;
    if (f.has_place) {
        f.place.offset = f.bytes;
        f.place.hash = f.hash;
        f.place.line = static_cast<long>(to_int(r[5]));
        f.place.in_line = to_int(r[6]) != 0;
        f.tail_start = static_cast<std::uint64_t>(to_int(r[7]));
        f.tail_hash = unhex(r[8]);
        f.place.header.seq = static_cast<int>(to_int(r[9]));
        f.place.records = static_cast<std::uint64_t>(to_int(r[10]));
        f.device_run = to_int(r[11]);
        f.last_dnum = static_cast<unsigned>(to_int(r[12]));
        f.run_open = to_int(r[13]) != 0;
    }
    return f;
}

// The bytes of the last record (or header) imported are still there.
bool tail_unchanged(int fd, const stored_file& f, std::uint64_t size)
{
    if (size < f.bytes)
        return false;
    std::uint64_t h = f.tail_hash;
    return hash_range(fd, f.tail_start, f.bytes, h) && h == f.hash;
}

// The file still starts with the stored file's bytes.
bool starts_with(int fd, const stored_file& f)
{
    std::uint64_t h = prefix_hash_start;
    return hash_range(fd, 0, f.bytes, h) && h == f.hash;
}

// What a file at a stored file's path is to it, the one place that decides
// (m2-report(1), THE DATABASE, has the rule in words). The stored file holds
// the device and inode it was last read from, how far it was imported with
// the hash of the bytes up to there, each record's line and the hash up to
// its end, and whether it was seen empty since.
//  - same: the file still holds the bytes imported, checked on the last
//    record's (a change before it, its length kept, is not looked for),
//    whatever its inode (a copy put back, an editor's save): it has grown or
//    not, and its new records are added.
//  - emptied: it was seen empty (an Overwrite starts so), and what it holds
//    now is a new file, even if its bytes are the old ones.
//  - other_node: another inode that does not hold those bytes: removed and
//    made again, or moved away (a rotation) with another in its place; a
//    new file, and the old one, if it turns up under another path, is found
//    there by its content.
//  - changed: the same inode, shorter or changed under its last record. If
//    it still begins with one or more of the stored records (each ending
//    where it ended, with the same bytes up to there), it was cut, at a
//    record's end or inside one: those records stay once, the ones after
//    leave the database, and what follows is imported. Otherwise it was
//    overwritten: a new file. An Overwrite that wrote the very bytes of the
//    old file's first records again and was not seen empty (the follower
//    was stopped) cannot be told from a cut after them, and counts as one.
enum class identity { same, emptied, other_node, changed };

identity identify(int fd, const stored_file& f, std::uint64_t size, std::pair<std::int64_t, std::int64_t> node)
{
    if (f.emptied)
        return identity::emptied;
    if (f.has_place ? tail_unchanged(fd, f, size) : starts_with(fd, f))
        return identity::same;
    if (f.node && *f.node != node)
        return identity::other_node;
    return identity::changed;
}

// Where the file's readable content ends: the hash up to its last record, or
// up to a header after it.
struct end_probe : datafile_sink {
    bool at_header = true;
    int run = 0;
    long line = 0;
    std::uint64_t hash = 0;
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
        line = r.line;
        hash = r.hash;
    }
    void on_problem(const datafile_problem&) override {}
};

bool read_from_start(int fd, datafile_sink& sink, const datafile_read_options& opt)
{
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return false;
    return datafile_read_fd(fd, sink, opt);
}

// The stored file among cands whose start the file is, if any.
std::optional<std::int64_t> start_of(db_backend& db, int fd, const std::vector<stored_file>& cands)
{
    end_probe end;
    datafile_read_options opt;
    opt.hash = true;
    if (cands.empty() || !read_from_start(fd, end, opt))
        return std::nullopt;
    const char* sql = end.at_header ? "SELECT 1 FROM run WHERE file_id = ? AND run_seq = ? AND prefix_hash = ?"
                                    : "SELECT 1 FROM record WHERE file_id = ? AND seq = ? AND prefix_hash = ?";
    std::int64_t at = end.at_header ? std::int64_t{end.run} : std::int64_t{end.line};
    for (const stored_file& c : cands)
        if (!db.query(sql, {db_value::of(c.id), db_value::of(at), db_value::of(hex(end.hash))}).empty())
            return c.id;
    return std::nullopt;
}

// How much of a stored file a file that changed under its last record still
// holds: its records, in order, as long as each ends where a stored one
// ended with the same bytes before it; and whether what follows them is the
// rest of a stored record cut short (its line no record now), not a new
// record, header or the end of the file.
struct survivors : datafile_sink {
    survivors(db_backend& db, std::int64_t id) : db_(db), id_(id) {}
    void on_header(const datafile_header&) override
    {
        if (any)
            stop = true;
    }
    void on_record(const datafile_record& r) override
    {
        if (!next_stored() || stored_[at_].first != r.line || stored_[at_].second != hex(r.hash)) {
            stop = true;
            return;
        }
        ++at_;
        any = true;
        line = r.line;
        end = r.end;
        hash = r.hash;
        records = r.seq;
    }
    // A line that is no record where a stored record was: that record was cut
    // inside. A line that never was a record (a note, a half record written
    // on) is passed over, as the import passed over it.
    void on_problem(const datafile_problem& p) override
    {
        if (any && (p.kind == problem_kind::malformed || p.kind == problem_kind::cut_short) && p.line > line &&
            next_stored() && stored_[at_].first == p.line) {
            cut_inside = true;
            stop = true;
        }
    }
    bool any = false, cut_inside = false;
    long line = 0;
    std::uint64_t end = 0, hash = 0, records = 0;

private:
    // True when a stored record is left to compare with.
    bool next_stored()
    {
        if (at_ < stored_.size())
            return true;
        stored_.clear();
        at_ = 0;
        for (const db_row& r : db_.query("SELECT seq, prefix_hash FROM record WHERE file_id = ? AND seq > ? "
                                         "ORDER BY seq LIMIT 20000",
                                         {db_value::of(id_), db_value::of(std::int64_t{after_})}))
            stored_.emplace_back(to_int(r[0]), r[1].value_or(""));
        if (!stored_.empty())
            after_ = stored_.back().first;
        return !stored_.empty();
    }
    db_backend& db_;
    std::int64_t id_;
    std::vector<std::pair<std::int64_t, std::string>> stored_;
    std::size_t at_ = 0;
    long after_ = 0;
};

struct device_state {
    std::int64_t tests = 0;
    bool first_ok = false, last_ok = false, first_live = false;
    std::optional<std::string> hour; // of its first record's import
};

// A device as it was before this chunk (none: new) and as it is now.
struct device_change {
    std::optional<device_state> before;
    device_state now;
};

const std::vector<std::string> record_columns = {"file_id",    "seq",         "line",        "run_seq", "dnum",
                                                 "verdict",    "recomputed",  "prefix_hash", "live",    "imported_at",
                                                 "first_test"};
const std::vector<std::string> device_columns = {"file_id",      "run",          "dnum",  "tests", "first_verdict",
                                                 "last_verdict", "first_imported_at", "first_live"};

// One chunk of a file's import: the headers and records past what is
// stored, with the runs of devices, per-hour yields, failures per item and
// newest records they change, all written in the caller's transaction.
class import_sink : public datafile_sink {
public:
    import_sink(db_backend& db, const std::string& station, stored_file& f, std::uint64_t skip_until, bool live,
                std::uint64_t chunk, std::string now, std::string hour)
        : db_(db), station_(station), f_(f), skip_until_(skip_until), live_(live), chunk_(chunk), now_(std::move(now)),
          hour_(std::move(hour)), stored_runs_(f.device_run)
    {
        prev_ = {f.place.offset, f.place.offset ? f.place.hash : prefix_hash_start};
        chart_keys();
    }

    void on_header(const datafile_header& h) override
    {
        if (!h.complete)
            return;
        f_.place.header = h;
        f_.run_open = true;
        chart_keys();
        advance(h.end, h.end_line, false, h.hash);
        if (h.start < skip_until_) {
            if (fill_hashes_)
                db_.query("UPDATE run SET prefix_hash = ? WHERE file_id = ? AND run_seq = ? AND prefix_hash IS NULL",
                          {db_value::of(hex(h.hash)), db_value::of(f_.id), db_value::of(std::int64_t{h.seq})});
            return;
        }
        db_.insert_rows("run", {"file_id", "run_seq", "line", "test_item", "test_mode", "data_path", "prefix_hash"},
                        {db_value::of(f_.id), db_value::of(std::int64_t{h.seq}), db_value::of(std::int64_t{h.line}),
                         text(h.test_item), text(h.test_mode), text(h.data_path), db_value::of(hex(h.hash))});
        std::vector<db_value> rows;
        for (std::size_t i = 0; i < h.items.size(); ++i) {
            const item_limit& it = h.items[i];
            for (db_value v : {db_value::of(f_.id), db_value::of(std::int64_t{h.seq}), num(i + 1),
                               db_value::of(std::int64_t{it.number}), text(it.desc), text(it.unit), real_or_null(it.his),
                               real_or_null(it.los)})
                rows.push_back(std::move(v));
        }
        db_.insert_rows("run_limit", {"file_id", "run_seq", "pos", "testnum", "description", "unit", "his", "los"}, rows);
    }

    void on_record(const datafile_record& r) override
    {
        if (starts_device_run(f_.run_open, f_.last_dnum, r.dnum)) {
            ++f_.device_run;
        }
        f_.run_open = false;
        f_.last_dnum = r.dnum;
        advance(r.end, r.line, true, r.hash);
        f_.place.records = r.seq;
        if (r.start < skip_until_) {
            // Stored already: read again for the place and the runs only.
            stored_runs_ = f_.device_run;
            if (fill_hashes_)
                db_.query("UPDATE record SET prefix_hash = ? WHERE file_id = ? AND seq = ? AND prefix_hash IS NULL",
                          {db_value::of(hex(r.hash)), db_value::of(f_.id), db_value::of(std::int64_t{r.line})});
            return;
        }
        ++new_records_;
        bool first = first_test(r.dnum);
        const std::vector<item_limit>& limits = f_.place.header.items;
        bool all = true;
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            bool ok = judge_pass(r.values[i], limits[i].his, limits[i].los);
            all = all && ok;
            for (db_value v : {db_value::of(f_.id), db_value::of(std::int64_t{r.line}), num(i + 1),
                               real_or_null(r.values[i]), db_value::of(std::int64_t{ok ? 1 : 0})})
                measurements_.push_back(std::move(v));
            if (!ok && !r.ok)
                ++failures_[{limits[i].number, limits[i].desc, limits[i].unit}];
            if (std::isfinite(r.values[i]))
                points_.add(keys_[i], f_.id, r.line, static_cast<int>(i + 1), f_.place.header.seq, r.values[i], first);
        }
        for (db_value v : {db_value::of(f_.id), db_value::of(std::int64_t{r.line}), db_value::of(std::int64_t{r.line}),
                           db_value::of(std::int64_t{f_.place.header.seq}), db_value::of(std::int64_t{r.dnum}),
                           db_value::of(std::string(r.ok ? "OK" : "NG")), db_value::of(std::string(all ? "OK" : "NG")),
                           db_value::of(hex(r.hash)), db_value::of(std::int64_t{live_ ? 1 : 0}), db_value::of(now_),
                           db_value::of(std::int64_t{first ? 1 : 0})})
            records_.push_back(std::move(v));
        newest_.push_back(r.line);
        if (newest_.size() > static_cast<std::size_t>(db_latest_kept))
            newest_.pop_front();
        count_device(r);
        if (records_.size() >= record_columns.size() * 5000)
            flush_records();
        if (new_records_ >= chunk_)
            stop = true;
    }

    void on_problem(const datafile_problem& p) override
    {
        // A line still being written is no problem yet; the rest are told once they are past what is stored.
        bool told = p.kind == problem_kind::malformed || p.kind == problem_kind::bad_header;
        if (told && p.line > 0 && problems_.size() < 20)
            problems_.push_back({p.line, p.message});
    }

    // Writes what is left; the caller then stores the file's place.
    void finish()
    {
        flush_records();
        flush_devices();
        points_.write(db_);
        for (const auto& [key, n] : failures_) {
            const auto& [testnum, desc, unit] = key;
            db_add_failures(db_, text(station_).s, hour_, {testnum, text(desc).s, text(unit).s},
                            static_cast<std::int64_t>(n));
        }
        if (!newest_.empty()) {
            std::vector<db_value> rows;
            for (long line : newest_)
                for (db_value v : {text(station_), db_value::of(f_.id), db_value::of(std::int64_t{line}), db_value::of(now_)})
                    rows.push_back(std::move(v));
            db_.insert_rows("latest_record", {"station", "file_id", "seq", "imported_at"}, rows);
            db_.query("DELETE FROM latest_record WHERE station = ? AND (file_id, seq) NOT IN (SELECT file_id, seq FROM "
                      "latest_record WHERE station = ? ORDER BY imported_at DESC NULLS LAST, file_id DESC, seq DESC LIMIT " +
                          std::to_string(db_latest_kept) + ")",
                      {text(station_), text(station_)});
        }
    }

    void fill_hashes() { fill_hashes_ = true; }
    std::uint64_t new_records() const { return new_records_; }
    bool moved() const { return moved_; }
    const std::vector<db_line_problem>& problems() const { return problems_; }

private:
    void advance(std::uint64_t end, long line, bool in_line, std::uint64_t hash)
    {
        f_.tail_start = prev_.first;
        f_.tail_hash = prev_.second;
        f_.place.offset = end;
        f_.place.line = line;
        f_.place.in_line = in_line;
        f_.place.hash = hash;
        prev_ = {end, hash};
        moved_ = true;
    }

    // The items of the header in force, as the charts know them.
    void chart_keys()
    {
        keys_.clear();
        for (const item_limit& it : f_.place.header.items)
            keys_.push_back({text(station_).s, it.number, text(it.desc).s, text(it.unit).s,
                             std::isnan(it.los) ? std::nullopt : std::optional<float>(it.los),
                             std::isnan(it.his) ? std::nullopt : std::optional<float>(it.his)});
    }

    // Whether the record is its device's first test of the run in force: not
    // met in this chunk, nor stored for a run that began before it. A stored
    // run's devices are asked for one by one for the first few records (an
    // append), and then read whole (a catch-up going on in a long run).
    bool first_test(unsigned dnum)
    {
        std::int64_t run = f_.device_run;
        if (changed_.count({run, dnum}))
            return false;
        if (run > stored_runs_)
            return true;
        stored_run& known = stored_dnums_[run];
        constexpr int asked_alone = 16;
        if (!known.whole && known.asked < asked_alone) {
            ++known.asked;
            return db_.query("SELECT 1 FROM device WHERE file_id = ? AND run = ? AND dnum = ?",
                             {db_value::of(f_.id), db_value::of(run), db_value::of(std::int64_t{dnum})})
                .empty();
        }
        if (!known.whole)
            for (const db_row& r : db_.query("SELECT dnum FROM device WHERE file_id = ? AND run = ?",
                                             {db_value::of(f_.id), db_value::of(run)}))
                known.dnums.insert(static_cast<unsigned>(to_int(r[0])));
        known.whole = true;
        return !known.dnums.count(dnum);
    }

    // What the chunk adds to a device; merged with what is stored when it is written.
    void count_device(const datafile_record& r)
    {
        device_state& d = changed_[{f_.device_run, r.dnum}];
        if (d.tests++ == 0) {
            d.first_ok = r.ok;
            d.first_live = live_;
            d.hour = hour_;
        }
        d.last_ok = r.ok;
    }

    void flush_records()
    {
        db_.insert_rows("record", record_columns, records_);
        db_.insert_rows("measurement", {"file_id", "seq", "pos", "value", "ok"}, measurements_);
        records_.clear();
        measurements_.clear();
    }

    // The devices changed by the chunk, and the per-hour yields by what changed.
    void flush_devices()
    {
        // Only runs that began before this chunk can have devices stored: one
        // query per such run for the device numbers the chunk met.
        std::map<std::pair<std::int64_t, unsigned>, device_state> stored;
        for (auto at = changed_.begin(); at != changed_.end();) {
            std::int64_t run = at->first.first;
            auto end = changed_.lower_bound({run + 1, 0});
            if (run <= stored_runs_) {
                std::int64_t lo = at->first.second, hi = std::prev(end)->first.second;
                for (const db_row& r : db_.query("SELECT dnum, tests, first_verdict, last_verdict, first_live, " +
                                                     db_hour_of(db_, "first_imported_at") +
                                                     " FROM device WHERE file_id = ? AND run = ? AND dnum BETWEEN ? AND ?",
                                                 {db_value::of(f_.id), db_value::of(run), db_value::of(lo), db_value::of(hi)}))
                    stored[{run, static_cast<unsigned>(to_int(r[0]))}] =
                        device_state{to_int(r[1]), *r[2] == "OK", *r[3] == "OK", to_int(r[4]) != 0, r[5]};
            }
            at = end;
        }
        std::map<std::optional<std::string>, db_yield_delta> hours;
        std::vector<db_value> fresh;
        for (const auto& [key, added] : changed_) {
            device_change c;
            if (auto it = stored.find(key); it != stored.end())
                c.before = it->second;
            c.now = added;
            if (c.before) {
                c.now = *c.before;
                c.now.tests += added.tests;
                c.now.last_ok = added.last_ok;
            }
            const device_state& d = c.now;
            db_yield_delta& h = hours[c.before ? c.before->hour : d.hour];
            auto b = [](bool v) { return std::int64_t{v ? 1 : 0}; };
            if (!c.before) {
                h.devices += 1;
                h.first_ok += b(d.first_ok);
                h.late += b(!d.first_live);
            }
            h.retested += b(d.tests > 1) - b(c.before && c.before->tests > 1);
            h.final_ok += b(d.last_ok) - b(c.before && c.before->last_ok);
            std::vector<db_value> row = {db_value::of(f_.id),
                                         db_value::of(key.first),
                                         db_value::of(std::int64_t{key.second}),
                                         db_value::of(d.tests),
                                         db_value::of(std::string(d.first_ok ? "OK" : "NG")),
                                         db_value::of(std::string(d.last_ok ? "OK" : "NG")),
                                         db_value::of(now_),
                                         db_value::of(b(d.first_live))};
            if (!c.before) {
                fresh.insert(fresh.end(), row.begin(), row.end());
            } else {
                db_.query("UPDATE device SET tests = ?, last_verdict = ? WHERE file_id = ? AND run = ? AND dnum = ?",
                          {row[3], row[5], row[0], row[1], row[2]});
            }
        }
        db_.insert_rows("device", device_columns, fresh);
        for (const auto& [hour, h] : hours)
            db_add_yield(db_, text(station_).s, hour, h);
        changed_.clear();
    }

    db_backend& db_;
    const std::string& station_;
    stored_file& f_;
    std::uint64_t skip_until_;
    bool live_;
    std::uint64_t chunk_;
    std::string now_, hour_;
    std::int64_t stored_runs_; // runs up to this one may have devices stored
    bool fill_hashes_ = false, moved_ = false;
    std::pair<std::uint64_t, std::uint64_t> prev_; // the place before the last header or record, and its hash
    std::map<std::pair<std::int64_t, unsigned>, device_state> changed_; // by run and number
    struct stored_run {
        int asked = 0;       // device numbers asked for one by one
        bool whole = false;  // dnums holds every device stored
        std::set<unsigned> dnums;
    };
    std::map<std::int64_t, stored_run> stored_dnums_; // of stored runs
    std::map<std::tuple<int, std::string, std::string>, std::uint64_t> failures_;
    std::deque<long> newest_;
    std::vector<chart_key> keys_; // per position of the header in force
    chart_points points_;
    std::vector<db_value> records_, measurements_;
    std::uint64_t new_records_ = 0;
    std::vector<db_line_problem> problems_;
};

} // namespace

namespace {

struct step_result {
    bool is_new = false, more = false, nothing_new_copy = false;
    std::int64_t file_id = 0;
    std::uint64_t new_records = 0;
    std::string notice;
    std::vector<db_line_problem> problems;
};

// A cut: the records from the first one that is no longer in the file on
// leave the database, with the runs whose headers went with them, and the
// figures they gave are taken from the file's station alone.
std::string drop_after_cut(db_backend& db, stored_file& f, const survivors& kept, const std::string& path)
{
    db_value id = db_value::of(f.id), line = db_value::of(std::int64_t{kept.line});
    auto first_gone = db.query("SELECT MIN(seq), COUNT(*) FROM record WHERE file_id = ? AND seq > ?", {id, line});
    db_file_yields(db, f.id, f.station, -1);
    if (f.station)
        db_file_failures(db, f.id, *f.station, -1, kept.line);
    bool sums_kept = f.station && db_drop_capability(db, f.id, kept.line);
    for (const char* sql : {"DELETE FROM measurement WHERE file_id = ? AND seq > ?",
                            "DELETE FROM latest_record WHERE file_id = ? AND seq > ?",
                            "DELETE FROM item_point WHERE file_id = ? AND seq > ?",
                            "DELETE FROM record WHERE file_id = ? AND seq > ?",
                            "DELETE FROM run_limit WHERE file_id = ? AND run_seq IN (SELECT run_seq FROM run "
                            "WHERE file_id = ? AND line > ?)",
                            "DELETE FROM run WHERE file_id = ? AND line > ?"}) {
        std::string q = sql;
        if (q.find("IN (SELECT") != std::string::npos)
            db.query(q, {id, id, line});
        else
            db.query(q, {id, line});
    }
    f.has_place = false;
    f.bytes = kept.end;
    f.hash = kept.hash;
    f.records = static_cast<std::uint64_t>(to_int(db.query("SELECT COUNT(*) FROM record WHERE file_id = ?", {id}).at(0)[0]));
    db.query("UPDATE datafile SET imported_bytes = ?, prefix_hash = ?, records = ?, at_line = NULL WHERE id = ?",
             {num(f.bytes), db_value::of(hex(f.hash)), num(f.records), id});
    db_rebuild_devices(db, f.id);
    db_file_yields(db, f.id, f.station, 1);
    if (f.station)
        db_rebuild_station_newest(db, *f.station, !sums_kept);
    std::string gone = first_gone.at(0)[1].value_or("0");
    std::string where = kept.cut_inside ? "cut inside the record on line " + first_gone.at(0)[0].value_or("?")
                                        : "cut after the record on line " + std::to_string(kept.line);
    return path + ": " + where + " and written on (the file was cut?): its " + gone +
           " records after line " + std::to_string(kept.line) +
           " are no longer in the file and leave the database; the " + std::to_string(f.records) + " before stay";
}

// One transaction: which stored file this is, a chunk of what follows its
// place, and the new place.
step_result import_step(db_backend& db, int fd, const std::string& path, const db_import_options& opt,
                        std::uint64_t header_hash)
{
    step_result res;
    db.begin_import(text(opt.station).s);
    // Its size once no other importer can be at it: what another one read
    // meanwhile may lie past what it had when this one began to wait.
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw file_changed{};
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    auto now = db.query("SELECT CURRENT_TIMESTAMP, " + db_hour_of(db, "CURRENT_TIMESTAMP")).at(0);
    stored_file f;
    bool is_new = false;
    auto by_path = db.query(std::string("SELECT ") + file_columns + " FROM datafile WHERE station = ? AND path = ? "
                                                                    "ORDER BY id DESC LIMIT 1",
                            {text(opt.station), text(path)});
    if (!by_path.empty()) {
        f = file_of(by_path[0]);
        switch (identify(fd, f, size, node_of(st))) {
        case identity::same:
            break;
        case identity::changed: {
            survivors kept(db, f.id);
            datafile_read_options ro;
            ro.hash = true;
            read_from_start(fd, kept, ro);
            if (kept.any) {
                res.notice = drop_after_cut(db, f, kept, path);
                break;
            }
            res.notice = path + ": no longer starts as the file imported from here before (file " +
                         std::to_string(f.id) + "), so it is imported as a new file (overwritten at the station?)";
            is_new = true;
            break;
        }
        case identity::emptied:
            res.notice = path + ": emptied and written again since file " + std::to_string(f.id) +
                         " was imported from here, so it is imported as a new file (overwritten at the station?)";
            is_new = true;
            break;
        case identity::other_node:
            res.notice = path + ": another file than the one imported from here before (file " + std::to_string(f.id) +
                         ": removed and made again, or another put in its place), so it is imported as a new file";
            is_new = true;
            break;
        }
    } else {
        std::vector<stored_file> cands;
        for (const db_row& r : db.query(std::string("SELECT ") + file_columns + " FROM datafile "
                                                                                "WHERE (station = ? OR station IS NULL) AND header_hash = ? ORDER BY imported_bytes DESC",
                                        {text(opt.station), db_value::of(hex(header_hash))}))
            cands.push_back(file_of(r));
        auto known = std::find_if(cands.begin(), cands.end(), [&](const stored_file& c) { return starts_with(fd, c); });
        if (known != cands.end()) {
            f = *known;
            if (!f.has_station) {
                // Its content says it is this station's file: its figures move from no station to this one's.
                std::string station = text(opt.station).s;
                db_file_yields(db, f.id, std::nullopt, -1);
                db.query("UPDATE datafile SET station = ? WHERE id = ?", {text(opt.station), db_value::of(f.id)});
                f.station = station;
                db_file_yields(db, f.id, station, 1);
                db_file_failures(db, f.id, station, 1);
                db_rebuild_station_newest(db, station);
                res.notice = path + ": file " + std::to_string(f.id) + ", imported before files carried their station, " +
                             "is station " + opt.station + "'s";
            }
        } else if (std::optional<std::int64_t> whole = start_of(db, fd, cands)) {
            db.exec("COMMIT");
            res.file_id = *whole;
            res.nothing_new_copy = true;
            return res;
        } else {
            is_new = true;
        }
    }
    if (!is_new && f.node != node_of(st))
        db.query("UPDATE datafile SET dev = ?, ino = ? WHERE id = ?",
                 {db_value::of(node_of(st).first), db_value::of(node_of(st).second), db_value::of(f.id)});
    if (is_new) {
        f = stored_file{};
        f.id = db_new_id(db, "datafile");
        f.station = text(opt.station).s;
        db.insert_rows("datafile",
                       {"id", "station", "path", "header_hash", "imported_bytes", "prefix_hash", "records", "dev", "ino"},
                       {db_value::of(f.id), text(opt.station), text(path), db_value::of(hex(header_hash)),
                        db_value::of(std::int64_t{0}), db_value::of(hex(prefix_hash_start)), db_value::of(std::int64_t{0}),
                        db_value::of(node_of(st).first), db_value::of(node_of(st).second)});
    }
    std::uint64_t skip = 0;
    if (f.has_place) {
        for (const db_row& r : db.query("SELECT testnum, description, unit, his, los FROM run_limit WHERE file_id = ? "
                                        "AND run_seq = ? ORDER BY pos",
                                        {db_value::of(f.id), db_value::of(std::int64_t{f.place.header.seq})})) {
            item_limit it;
            it.number = static_cast<int>(to_int(r[0]));
            it.desc = r[1].value_or("");
            it.unit = r[2].value_or("");
            it.his = r[3] ? std::strtof(r[3]->c_str(), nullptr) : NAN;
            it.los = r[4] ? std::strtof(r[4]->c_str(), nullptr) : NAN;
            f.place.header.items.push_back(std::move(it));
        }
    } else {
        skip = f.bytes;
        f.place = datafile_resume{};
        f.device_run = 0;
        f.last_dnum = 0;
        f.run_open = true;
    }
    const datafile_resume from = f.place;
    import_sink sink(db, opt.station, f, skip, opt.live, std::max<std::uint64_t>(opt.chunk_records, 1), now[0].value_or(""), now[1].value_or(""));
    if (!f.has_station)
        sink.fill_hashes();
    datafile_read_options ro;
    ro.hash = true;
    ro.from = &from;
    if ((from.offset == 0 && ::lseek(fd, 0, SEEK_SET) < 0) || !datafile_read_fd(fd, sink, ro))
        throw file_changed{};
    sink.finish();
    // The same bytes again: a file rewritten meanwhile reads differently.
    std::uint64_t h = from.offset ? from.hash : prefix_hash_start;
    if (sink.moved() && !(hash_range(fd, from.offset, f.place.offset, h) && h == f.place.hash))
        throw file_changed{};
    if (sink.moved())
        db.query("UPDATE datafile SET path = ?, imported_bytes = ?, prefix_hash = ?, records = ?, at_line = ?, "
                 "in_line = ?, tail_start = ?, tail_hash = ?, run_seq = ?, records_read = ?, device_run = ?, "
                 "last_dnum = ?, run_open = ? WHERE id = ?",
                 {text(path), num(f.place.offset), db_value::of(hex(f.place.hash)), num(f.records + sink.new_records()),
                  db_value::of(std::int64_t{f.place.line}), db_value::of(std::int64_t{f.place.in_line ? 1 : 0}),
                  num(f.tail_start), db_value::of(hex(f.tail_hash)), db_value::of(std::int64_t{f.place.header.seq}),
                  num(f.place.records), db_value::of(f.device_run), db_value::of(std::int64_t{f.last_dnum}),
                  db_value::of(std::int64_t{f.run_open ? 1 : 0}), db_value::of(f.id)});
    // Readers that follow the line hear of it when the records are committed.
    if (db.is_postgres() && sink.new_records())
        db.exec(std::string("NOTIFY ") + db_change_channel);
    db.exec("COMMIT");
    res.is_new = is_new;
    res.more = sink.stop;
    res.file_id = f.id;
    res.new_records = sink.new_records();
    res.problems = sink.problems();
    return res;
}

} // namespace

namespace {

// A file seen empty: what it holds next is a new file (identify). Seen so
// again once no other importer of the station can be at it, so that one
// that has meanwhile imported what came after leaves it be.
void mark_emptied(db_backend& db, int fd, const std::string& path, const db_import_options& opt)
{
    db.begin_import(text(opt.station).s);
    try {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size == 0)
            db.query("UPDATE datafile SET emptied = 1 WHERE id = (SELECT MAX(id) FROM datafile WHERE station = ? "
                     "AND path = ?) AND imported_bytes > 0 AND emptied = 0",
                     {text(opt.station), text(path)});
        db.exec("COMMIT");
    } catch (...) {
        rollback(db);
        throw;
    }
}

} // namespace

std::string host_name()
{
    char b[256] = {};
    if (::gethostname(b, sizeof b - 1) != 0 || b[0] == '\0')
        return "station";
    return b;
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
    // Not blocking: a FIFO would hold open() until a writer comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return done(outcome::refused, std::string("not imported: cannot open: ") + std::strerror(errno));
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_it{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return done(outcome::refused, "not imported: not a regular file (a folder, FIFO, device or socket)");
    if (st.st_size == 0) {
        mark_emptied(db, fd, path, opt);
        return done(outcome::not_yet, "not imported yet: the file is empty");
    }
    header_probe probe;
    datafile_read_options ropt;
    ropt.hash = true;
    datafile_read_fd(fd, probe, ropt);
    res.headerless = !probe.found && probe.no_header;
    if (!probe.found)
        return done(outcome::refused, "not imported: " + (probe.reason.empty() ? "no readable header" : probe.reason));
    if (!probe.complete)
        return done(outcome::not_yet, "not imported yet: the file ends inside its header");

    bool is_new = false;
    for (int changes = 0;;) {
        step_result step;
        try {
            step = import_step(db, fd, path, opt, probe.hash);
        } catch (const file_changed&) {
            rollback(db);
            if (++changes == 3)
                return done(outcome::not_yet, "not imported yet: the file changed while it was read, three times "
                                              "running; it is read again when it next changes");
            continue;
        } catch (...) {
            rollback(db);
            throw;
        }
        if (step.nothing_new_copy) {
            res.file_id = step.file_id;
            return done(outcome::nothing_new,
                        "nothing new: it is the start of file " + std::to_string(step.file_id) + " (an older copy?)");
        }
        if (!step.notice.empty())
            res.notice += (res.notice.empty() ? "" : "\n") + step.notice;
        res.problems.insert(res.problems.end(), step.problems.begin(), step.problems.end());
        is_new = is_new || step.is_new;
        res.file_id = step.file_id;
        res.new_records += step.new_records;
        if (!step.more)
            break;
    }
    std::string n = std::to_string(res.new_records), file = std::to_string(res.file_id);
    if (is_new)
        return done(outcome::imported, "imported as file " + file + ", " + n + " records");
    if (res.new_records)
        return done(outcome::added, n + " new records added to file " + file);
    return done(outcome::nothing_new, "nothing new (file " + file + ")");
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
            ++(ok ? res.files_imported : res.files_refused);
            res.new_records += r.new_records;
        } catch (const std::exception& e) {
            say(p + ": not imported: " + e.what());
            ++res.files_failed;
        }
    }
    return res;
}
