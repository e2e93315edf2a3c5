// The identity model of a followed file, proven at random: sequences of
// station writes and real-life edits on the files of two stations (records
// appended, a half record, a note appended with echo, NUL bytes, an
// Overwrite with the same or other bytes, seen empty or not, a cut at and
// inside a record, a rotation, a file removed and made again), with imports
// stopped at random commits as a killed importer would be. After each round
// of imports the database must hold what a reference model of the files
// says: the model reads the files alone and applies the rule of
// m2-report(1), THE DATABASE, in its own few lines. The figures (devices,
// yields, failures, newest records, the values the capability sums count)
// must match the model's records too.
// M2_MODEL_SEQUENCES, M2_MODEL_SEED and M2_MODEL_FROM set how many sequences
// run, from which seed and from which sequence on (the benchmark runs many; a
// mismatch is run again alone by its number); the test prints sequences,
// steps and mismatches.
#include "report/db/db_import.h"
#include "report/db/tests/db_fixture.h"
#include "report/figures/device_run.h"
#include "report/figures/judge.h"
#include "report/read/datafile_read.h"
#include "report/read/tests/station_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace station_text;
using namespace db_fixture;

namespace {

constexpr std::uint64_t chunk = 3; // records per transaction, so that stops fall inside files

// A record as the database should hold it.
struct rec {
    long line = 0;
    unsigned dnum = 0;
    bool ok = false;
    std::vector<float> values;
    auto operator<=>(const rec&) const = default;
};

// A file as the reader reads it from its start.
struct view {
    bool header = false, complete = false;
    std::uint64_t header_end = 0;
    std::vector<item_limit> items;
    // Offsets are byte positions in the file. They let the model compare a record's bytes with
    // those imported before, and they give the edits their places to cut.
    struct placed {
        rec r;
        std::uint64_t start, end;
    };
    std::vector<placed> records;
};

struct view_sink : datafile_sink {
    explicit view_sink(view& v) : v(v) {}
    void on_header(const datafile_header& h) override
    {
        // Only the first header describes the file here: its limits judge all the file's records
        // in figures_of, and its end is where a new generation starts.
        if (h.seq != 1)
            return;
        v.header = true;
        v.complete = h.complete;
        v.header_end = h.end;
        v.items = h.items;
    }
    void on_record(const datafile_record& r) override
    {
        v.records.push_back({{r.line, r.dnum, r.ok, {r.values.begin(), r.values.end()}}, r.start, r.end});
    }
    void on_problem(const datafile_problem&) override {}
    view& v;
};

std::string read_all(const std::string& path)
{
    return slurp(path);
}

view view_of(const std::string& path)
{
    // The sink keeps a reference to v, so v must be declared first and outlive the read. It is
    // filled during datafile_read and then returned.
    view v;
    view_sink sink(v);
    datafile_read(path, sink);
    return v;
}

using node = std::pair<dev_t, ino_t>;

node node_of(const std::string& path)
{
    // Zeroed first, so a failed stat gives the pair {0, 0} and not whatever was on the stack.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_dev, st.st_ino};
}

// A file as the database should know it.
struct generation {
    std::string station, path;
    node where;
    // Set when an import finds the file empty. From then on this generation takes no more records:
    // the next import with a complete header starts another one, even if the bytes are the same.
    bool emptied = false;
    std::string imported; // the file's bytes up to where it was imported
    std::vector<item_limit> items;
    std::vector<rec> records;
};

// The reference: the rule in words, applied to what the files hold.
class model {
public:
    // An import of path that commits `commits` transactions at most.
    void import(const std::string& station, const std::string& path, int commits)
    {
        // Stopped before its first commit, the importer leaves no trace, so the model must not
        // even note that the file was empty.
        if (commits == 0)
            return;
        std::string bytes = read_all(path);
        generation* g = newest(station, path);
        if (bytes.empty()) {
            if (g)
                g->emptied = true;
            return;
        }
        view v = view_of(path);
        // Without a complete first header nothing changes: the newest generation keeps its records
        // and its emptied mark until a later import can read the header.
        if (!v.header || !v.complete)
            return;
        node n = node_of(path);
        std::uint64_t from = 0; // the new records start at or after this
        bool fresh = !g || g->emptied;
        // Content is tested before place. A file made again with the same bytes, or grown from
        // them, goes on as the same generation even at another inode. The size test is needed
        // because the file may now be shorter than what was imported.
        if (!fresh && bytes.compare(0, g->imported.size(), g->imported) == 0 && bytes.size() >= g->imported.size()) {
            from = g->imported.size();
        } else if (!fresh && g->where != n) {
            // The bytes differ and so does the inode, so another file took the path. This must
            // come before the search for a cut, which would otherwise keep first records that the
            // two files happen to share.
            fresh = true;
        } else if (!fresh) {
            // Same inode, other bytes: count the leading records that survive, each on its old
            // line, within the imported part and with every byte up to its end unchanged. If
            // imported records end at 500, 600 and 700 and the file is cut at 650 and written on,
            // the third no longer matches: kept is 2 and from is 600.
            std::size_t kept = 0;
            while (kept < g->records.size() && kept < v.records.size() && v.records[kept].r.line == g->records[kept].line &&
                   v.records[kept].end <= g->imported.size() &&
                   bytes.compare(0, v.records[kept].end, g->imported, 0, v.records[kept].end) == 0)
                ++kept;
            // Not even the first record survived, so nothing ties the file to the old generation,
            // whose records stay as they are beside the new one.
            if (kept == 0) {
                fresh = true;
            } else {
                g->records.resize(kept);
                from = v.records[kept - 1].end;
                // The imported bytes must shrink with the records, or the next import would
                // compare the file with bytes that left it at the cut.
                g->imported = bytes.substr(0, from);
            }
        }
        if (fresh) {
            // A new generation has imported just its header. push_back may move the vector's
            // elements, so g is taken again from the back and not kept from before.
            gens_.push_back({station, path, n, false, bytes.substr(0, v.header_end), v.items, {}});
            g = &gens_.back();
        }
        // Also for a generation that goes on: after a file was made again with the same bytes, a
        // later cut must be compared with the new inode.
        g->where = n;
        // The header or the cut costs no commit of its own here; it counts as part of the first
        // transaction. Two commits give room for 6 records, and a limit of 1000 gives 3000, more
        // than a sequence writes.
        std::uint64_t room = static_cast<std::uint64_t>(commits) * chunk;
        for (const view::placed& p : v.records) {
            if (p.start < from)
                continue;
            // Tested before the record is taken, so exactly room records go in. The counter wraps
            // below zero on the way out, but is not read again.
            if (room-- == 0)
                break;
            g->records.push_back(p.r);
            // Moved on with each record, not to the end of the file: after a stop, or with a half
            // record at the end, the next import goes on right after the last record taken.
            g->imported = bytes.substr(0, p.end);
        }
    }

    const std::vector<generation>& generations() const { return gens_; }

private:
    generation* newest(const std::string& station, const std::string& path)
    {
        // Searched from the back because one path can have several generations and only the latest
        // may still change.
        for (auto g = gens_.rbegin(); g != gens_.rend(); ++g)
            if (g->station == station && g->path == path)
                return &*g;
        return nullptr;
    }
    std::vector<generation> gens_; // in the order they were made, as the ids
};

// Figures of a station, as the model's records give them.
struct figures {
    std::int64_t records = 0, devices = 0, retested = 0, first_ok = 0, final_ok = 0, failed = 0, values = 0;
    std::int64_t failed_in_hours = 0; // the failures kept per hour: every record has its import time
    // Defaulting this also gives the == that the test uses, so a new field is compared at once and
    // must be filled in both figures_of and stored_figures.
    auto operator<=>(const figures&) const = default;
};

figures figures_of(const std::vector<generation>& gens, const std::string& station)
{
    figures f;
    for (const generation& g : gens) {
        if (g.station != station)
            continue;
        struct dev {
            int tests = 0;
            bool first = false, last = false;
        };
        // Runs are numbered within a file, so the map is made anew for each generation. The run is
        // part of the key because the device counter can fall back to 1: device 1 of the second
        // run is then another device, not a retest.
        std::map<std::pair<int, unsigned>, dev> devices;
        int run = 0;
        bool open = true;
        unsigned last = 0;
        for (const rec& r : g.records) {
            if (starts_device_run(open, last, r.dnum))
                ++run;
            open = false;
            last = r.dnum;
            dev& d = devices[{run, r.dnum}];
            // A new map entry starts with no tests, so the first record sets the first verdict
            // while each record overwrites the last one. NG and then OK for one device gives 1
            // device, 1 retested, first_ok 0 and final_ok 1.
            if (d.tests++ == 0)
                d.first = r.ok;
            d.last = r.ok;
            ++f.records;
            for (std::size_t i = 0; i < r.values.size(); ++i) {
                // A value counts as a failure only in a record whose own verdict is NG. A value
                // outside its limits in a record marked OK adds nothing, nor does an NG record
                // whose values are all within them.
                if (!r.ok && !judge_pass(r.values[i], g.items[i].his, g.items[i].los))
                    ++f.failed;
                f.values += std::isfinite(r.values[i]);
            }
        }
        for (const auto& [key, d] : devices) {
            ++f.devices;
            f.retested += d.tests > 1;
            f.first_ok += d.first;
            f.final_ok += d.last;
        }
    }
    f.failed_in_hours = f.failed;
    return f;
}

std::string describe(const std::vector<generation>& gens)
{
    std::ostringstream s;
    for (const generation& g : gens) {
        s << "  " << g.station << " " << g.path.substr(g.path.rfind('/') + 1) << ":";
        for (const rec& r : g.records)
            s << " " << r.line << "/" << r.dnum;
        s << "\n";
    }
    return s.str();
}

// The database's files and records in the same form.
std::vector<generation> stored(db_backend& db)
{
    std::vector<generation> gens;
    // Maps a file's id to its index, as ids need not match positions in the vector. Reading the
    // files by id gives the order in which the model appends its generations, and same() compares
    // by position.
    std::map<std::int64_t, std::size_t> at;
    for (const db_row& r : db.query("SELECT id, station, path FROM datafile ORDER BY id")) {
        at[std::stoll(*r[0])] = gens.size();
        gens.push_back({*r[1], *r[2], {}, false, {}, {}, {}});
    }
    for (const db_row& r : db.query("SELECT file_id, seq, dnum, verdict FROM record ORDER BY file_id, seq")) {
        generation& g = gens[at[std::stoll(*r[0])]];
        // The record's seq is taken as its line, the key the model uses too. The values are left
        // empty and filled in from the measurements below.
        g.records.push_back({std::stol(*r[1]), static_cast<unsigned>(std::stoul(*r[2])), *r[3] == "OK", {}});
    }
    std::size_t gi = 0, ri = 0;
    // Measurements in the same order as the records: file, line, item.
    auto ms = db.query("SELECT file_id, seq, value FROM measurement ORDER BY file_id, seq, pos");
    std::int64_t last_file = -1;
    long last_seq = -1;
    for (const db_row& m : ms) {
        std::int64_t file = std::stoll(*m[0]);
        long seq = std::stol(*m[1]);
        // Rows of one record come together in the sorted result, so the record is looked up only
        // when the file or seq changes.
        if (file != last_file || seq != last_seq) {
            gi = at[file];
            ri = 0;
            while (ri < gens[gi].records.size() && gens[gi].records[ri].line != seq)
                ++ri;
            last_file = file;
            last_seq = seq;
        }
        // NULL is read as NaN, which same() accepts against a NaN from the file. Reading back as
        // float gives the precision of the reader's values.
        if (ri < gens[gi].records.size())
            gens[gi].records[ri].values.push_back(m[2] ? std::strtof(m[2]->c_str(), nullptr) : NAN);
    }
    return gens;
}

// Leaves out inode, imported bytes, limits and the emptied mark, which stored() does not fill. NaN
// is unequal to itself, so two NaN values have to be matched explicitly.
bool same(const std::vector<generation>& a, const std::vector<generation>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].station != b[i].station || a[i].path != b[i].path || a[i].records.size() != b[i].records.size())
            return false;
        for (std::size_t j = 0; j < a[i].records.size(); ++j) {
            const rec &x = a[i].records[j], &y = b[i].records[j];
            if (x.line != y.line || x.dnum != y.dnum || x.ok != y.ok || x.values.size() != y.values.size())
                return false;
            for (std::size_t k = 0; k < x.values.size(); ++k)
                if (!(x.values[k] == y.values[k] || (std::isnan(x.values[k]) && std::isnan(y.values[k]))))
                    return false;
        }
    }
    return true;
}

figures stored_figures(db_backend& db, const std::string& station)
{
    figures f;
    db_value st = db_value::of(station);
    // SUM over no rows is NULL, not 0, so a station without records needs this to match the
    // model's zeros. Each query is an aggregate without GROUP BY and so returns one row, which
    // makes [0] valid.
    auto n = [](const std::optional<std::string>& v) { return v ? std::stoll(*v) : 0; };
    auto y = db.query("SELECT SUM(devices), SUM(retested), SUM(first_pass_ok), SUM(final_ok) FROM yield_hour "
                      "WHERE station = ?",
                      {st});
    f.devices = n(y[0][0]);
    f.retested = n(y[0][1]);
    f.first_ok = n(y[0][2]);
    f.final_ok = n(y[0][3]);
    f.failed = n(db.query("SELECT SUM(failed_tests) FROM item_failure WHERE station = ?", {st})[0][0]);
    f.failed_in_hours = n(db.query("SELECT SUM(failed_tests) FROM item_failure_hour WHERE station = ?", {st})[0][0]);
    f.values = n(db.query("SELECT CAST(SUM(n) AS BIGINT) FROM chart_item WHERE station = ?", {st})[0][0]);
    f.records = n(db.query("SELECT COUNT(*) FROM record r JOIN datafile d ON d.id = r.file_id WHERE d.station = ?",
                           {st})[0][0]);
    return f;
}

// The station side: its files, written as the station and people write them.
class bench {
public:
    bench(const scratch_dir& dir, std::mt19937& rng) : dir_(dir), rng_(rng)
    {
        // Both stations use the same two names, so their headers have the same text and only
        // station and path tell the files apart. None exists on disk until a step first picks it.
        for (const char* station : {"st1", "st2"})
            for (const char* name : {"LINE1", "LINE2"})
                files_.push_back({station, dir.file(std::string(station) + "-" + name + ".dat"), name, 0, {}});
    }

    struct file {
        std::string station, path, name;
        unsigned dnum = 0;
        std::string half; // the rest of a record written in part
    };
    std::vector<file>& files() { return files_; }

    // One write or edit on a random file; empty_seen is called between the
    // two halves of an Overwrite when the importer may look then.
    std::string step(const std::function<void()>& empty_seen)
    {
        file& f = files_[pick(files_.size())];
        std::string bytes = read_all(f.path);
        view v = bytes.empty() ? view{} : view_of(f.path);
        // Shares in percent: 35 append, 8 half record, 5 note, 4 NUL bytes, 16 Overwrite, 16 cut,
        // 8 rotation, 8 removal. In a file without records, a number meant for a cut falls through
        // to the rotation.
        int what = static_cast<int>(pick(100));
        std::string name = f.name + "@" + f.station + " ";
        if (bytes.empty() || !v.header) {
            write(f.path, head(f), O_CREAT | O_TRUNC);
            f.dnum = 0;
            return name + "start";
        }
        if (what < 35) {
            // The rest of a half record goes first, so that it joins its beginning and the two
            // make one whole record.
            std::string s = finish(f);
            for (std::size_t n = 1 + pick(3); n > 0; --n)
                s += next_record(f);
            write(f.path, s, O_APPEND);
            return name + "append";
        }
        if (what < 43) {
            std::string r = finish(f) + next_record(f);
            // At least one byte is held back and at least half is written: for 200 bytes the cut
            // lies between 100 and 199. An earlier half is completed in the same write, and its
            // rest counts towards the length.
            std::size_t cut = r.size() - 1 - pick(r.size() / 2);
            write(f.path, r.substr(0, cut), O_APPEND);
            f.half = r.substr(cut);
            return name + "half record";
        }
        if (what < 48) {
            write(f.path, "note\n", O_APPEND);
            // Text now stands after the half record, so its rest can no longer join it. It is
            // dropped, and the broken line stays in the file.
            f.half.clear();
            return name + "echo note >>";
        }
        if (what < 52) {
            write(f.path, std::string(1 + pick(40), '\0'), O_APPEND);
            f.half.clear();
            return name + "NUL bytes";
        }
        if (what < 68) {
            // Overwrite: the station empties the file, then writes its header
            // and, at its next tests, records: the same bytes as the old
            // file's first ones, or others.
            bool same_bytes = pick(2) == 0;
            std::string again = head(f);
            if (same_bytes && !v.records.empty())
                again = bytes.substr(0, v.records[pick(v.records.size())].end);
            // Emptied in place, so the inode stays. Whether an import runs at this moment decides
            // the outcome: seen empty, the file becomes a new generation; unseen, the same bytes
            // look like growth or a cut.
            write(f.path, "", O_TRUNC);
            if (pick(2) == 0)
                empty_seen();
            f.half.clear();
            f.dnum = 0;
            if (!same_bytes)
                for (std::size_t n = pick(3); n > 0; --n)
                    again += next_record(f);
            // No flags are needed: the file is already empty, so writing from its start fills it.
            write(f.path, again, 0);
            return name + (same_bytes ? "Overwrite, same bytes" : "Overwrite, other bytes");
        }
        if (what < 84 && !v.records.empty()) {
            const view::placed& p = v.records[pick(v.records.size())];
            bool inside = pick(2) == 0;
            // A cut inside never falls on either edge of the record: from 100 to 200 it lies
            // between 101 and 198. The file keeps its inode, and the device counter runs on, as
            // the station does not know of the cut.
            std::uint64_t at = inside ? p.start + 1 + pick(p.end - p.start - 2) : p.end;
            ::truncate(f.path.c_str(), static_cast<off_t>(at));
            f.half.clear();
            return name + (inside ? "cut inside a record" : "cut at a record's end");
        }
        if (what < 92) {
            // The number keeps each rotated name unique, so no earlier one is overwritten. The old
            // file still exists, so the new one must get another inode. Only the path is followed,
            // so the rotated file is not imported again.
            std::string old = f.path + "." + std::to_string(rotations_++);
            ::rename(f.path.c_str(), old.c_str());
            write(f.path, head(f), O_CREAT | O_EXCL);
            f.dnum = 0;
            f.half.clear();
            return name + "rotated";
        }
        ::unlink(f.path.c_str());
        // Once the old file is gone its inode is free, and the file system may give it to the new
        // one, so this edit can reach the model with the same place or another.
        std::string again = pick(2) == 0 ? bytes : head(f);
        write(f.path, again, O_CREAT | O_EXCL);
        f.half.clear();
        return name + "removed and made again";
    }

private:
    // With n of 0, n - 1 would wrap to the largest number, hence the test. Otherwise the result is
    // between 0 and n - 1.
    std::size_t pick(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }

    std::string head(const file& f) { return with_line_ends(header(prod_table(), "PROD", f.name.c_str()), "\r\n"); }

    std::string finish(file& f)
    {
        std::string s = f.half;
        f.half.clear();
        return s;
    }

    std::string next_record(file& f)
    {
        // One record in ten falls back to device 1, which gives the files several device runs.
        f.dnum = pick(10) == 0 ? 1 : f.dnum + 1;
        std::vector<double> values;
        bool pass = true;
        for (const item& it : prod_table()) {
            double span = it.his - it.los;
            // Spreads values a tenth of the span past both limits: for limits 20 and 50, from 17
            // to 53, so about one in six lies outside.
            double v = it.los - span * 0.1 + std::uniform_real_distribution<double>(0, span * 1.2)(rng_);
            values.push_back(v);
            float stored = 0;
            // The verdict is judged on the value as printed and read back, because that is what
            // the reader sees. A value just past its limit may round onto it with three decimals
            // and then pass.
            parse_float(fmt("%7.3f", static_cast<double>(static_cast<float>(v))), stored);
            pass = pass && judge_pass(stored, static_cast<float>(it.his), static_cast<float>(it.los));
        }
        // One record in twenty carries the opposite verdict, which exercises the rule that a
        // failure needs both an NG record and a value outside its limits.
        return with_line_ends(record(f.dnum, values, pick(20) == 0 ? !pass : pass), "\r\n");
    }

    static void write(const std::string& path, const std::string& bytes, int flags)
    {
        int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
        if (fd < 0)
            return;
        if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::perror(path.c_str());
        ::close(fd);
    }

    const scratch_dir& dir_;
    std::mt19937& rng_;
    std::vector<file> files_;
    int rotations_ = 0;
};

std::uint64_t env_number(const char* name, std::uint64_t otherwise)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

class db_model_test : public ::testing::TestWithParam<std::string> {};

TEST_P(db_model_test, random_writes_edits_and_stops_leave_what_the_files_hold)
{
    const std::uint64_t sequences = env_number("M2_MODEL_SEQUENCES", GetParam() == "sqlite" ? 40 : 12);
    const std::uint64_t seed = env_number("M2_MODEL_SEED", 29), first = env_number("M2_MODEL_FROM", 0);
    std::uint64_t steps = 0, imports = 0, stops = 0, mismatches = 0;
    for (std::uint64_t seq = first; seq < first + sequences; ++seq) {
        scratch_dir dir;
        test_database tdb(GetParam(), dir);
        // Leaves the whole test, not just this sequence.
        if (!tdb.skip.empty())
            GTEST_SKIP() << tdb.skip;
        // The state depends on the seed and the sequence's number alone, so a sequence can be run
        // again by itself: seed 29 and sequence 7 give 29000094. Edits, import order and stops all
        // draw from this one generator, so one more draw anywhere changes everything after it.
        std::mt19937 rng(static_cast<std::mt19937::result_type>(seed * 1000003 + seq));
        bench station(dir, rng);
        model want;
        auto db = db_open(tdb.dest);
        // Made before any import, so that the commits a stopping connection allows are spent on
        // the file alone, as the model counts them.
        db_create_schema(*db);
        std::vector<std::string> told;
        bool failed = false;
        auto import_all = [&](bool stopping) {
            std::vector<std::size_t> order(station.files().size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            // File ids are given in import order, so the order is varied. The model imports in the
            // same loop, which keeps its generations in step with the ids.
            std::shuffle(order.begin(), order.end(), rng);
            for (std::size_t i : order) {
                const bench::file& f = station.files()[i];
                if (::access(f.path.c_str(), F_OK) != 0)
                    continue;
                // One import in five may commit 0, 1 or 2 times, so at most 6 records go in. The
                // stops printed at the end count these limits, including those an import finished
                // within.
                int commits = stopping && rng() % 5 == 0 ? static_cast<int>(rng() % 3) : 1000;
                stops += commits < 1000;
                ++imports;
                db_import_options opt{f.station};
                // Must be the chunk the model multiplies by, or the two would disagree on how many
                // records a stopped import leaves.
                opt.chunk_records = chunk;
                try {
                    // A new connection for each import, as a restarted importer would have. It is
                    // closed before the model runs and the results are compared.
                    stopping_db s(db_open(tdb.dest), commits);
                    db_import_file(s, f.path, opt);
                } catch (const db_error& e) {
                    // Only the planned stop is expected here; any other database error is passed
                    // on and fails the test.
                    if (std::string(e.what()) != "stopped")
                        throw;
                }
                want.import(f.station, f.path, commits);
            }
        };
        auto compare = [&](const std::string& when) {
            std::vector<generation> got = stored(*db);
            bool ok = same(got, want.generations());
            for (const char* st : {"st1", "st2"}) {
                figures w = figures_of(want.generations(), st), g = stored_figures(*db, st);
                ok = ok && w == g;
                std::int64_t latest = std::stoll(*db->query("SELECT COUNT(*) FROM latest_record WHERE station = ?",
                                                            {db_value::of(std::string(st))})[0][0]);
                // The table of newest records holds at most 500 per station, so a station with 20
                // records must have 20 there and one with 600 just 500.
                ok = ok && latest == std::min<std::int64_t>(w.records, 500);
            }
            // Once the two differ, later differences may only follow from the first, so one report
            // is made per sequence and the loop over its steps ends.
            if (!ok && !failed) {
                failed = true;
                ++mismatches;
                std::ostringstream s;
                for (const std::string& t : told)
                    s << "  " << t << "\n";
                ADD_FAILURE() << "sequence " << seq << " (seed " << seed << "), " << when << ": the database holds\n"
                              << describe(got) << "the model\n"
                              << describe(want.generations()) << "after\n"
                              << s.str();
            }
        };
        int length = 10 + static_cast<int>(rng() % 20);
        for (int i = 0; i < length && !failed; ++i) {
            // The step runs before its name is added, so the note from the callback stands in the
            // list ahead of the Overwrite it belongs to.
            told.push_back(station.step([&] {
                told.push_back("(imported while empty)");
                import_all(false);
            }));
            ++steps;
            // One step in three is not followed by an import, so several edits can pile up and be
            // seen as one change, such as a cut that was already written past.
            if (rng() % 3 != 0) {
                import_all(true);
                compare("after step " + std::to_string(i));
            }
        }
        if (!failed) {
            // Without stops, so files left partly imported and edits not yet seen are all brought
            // to their end before the last comparison.
            import_all(false);
            compare("at the end");
        }
    }
    std::printf("sequences %llu, steps %llu, imports %llu (%llu stopped at a commit), mismatches %llu\n",
                static_cast<unsigned long long>(sequences), static_cast<unsigned long long>(steps),
                static_cast<unsigned long long>(imports), static_cast<unsigned long long>(stops),
                static_cast<unsigned long long>(mismatches));
    EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(sqlite, db_model_test, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(postgres, db_model_test, ::testing::Values("postgres"));

} // namespace
