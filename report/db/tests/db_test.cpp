// The database import, the same tests on SQLite and on a real PostgreSQL
// server (started by the CTest fixture): a file imported twice adds nothing,
// a grown file adds only its new records, a record cut short waits for its
// end, a rewritten file becomes a new one, and the queries m2-report(1)
// points at give the figures of the summary.
#include "report/db/db_charts.h"
#include "report/db/db_export.h"
#include "report/db/db_import.h"
#include "report/figures/item_stats.h"
#include "report/figures/summary.h"
#include "report/output/export.h"
#include "report/output/html_report.h"
#include "report/db/tests/db_fixture.h"
#include "report/read/tests/station_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

using namespace station_text;
using namespace db_fixture;

namespace {

class db_import_test : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        db_ = std::make_unique<test_database>(GetParam(), dir_);
        if (!db_->skip.empty())
            GTEST_SKIP() << db_->skip;
        dest_ = db_->dest;
    }

    std::vector<std::string> import(const std::vector<std::string>& paths, db_import_result* res = nullptr)
    {
        std::vector<std::string> said;
        auto db = db_open(dest_);
        db_import_result r = db_import(*db, paths, {"st1"}, [&](const std::string& m) { said.push_back(m); });
        if (res)
            *res = r;
        return said;
    }

    std::vector<db_row> query(const std::string& sql)
    {
        return db_open(dest_)->query(sql);
    }

    std::int64_t count(const std::string& table)
    {
        return std::stoll(*query("SELECT COUNT(*) FROM " + table).at(0)[0]);
    }

    std::map<std::string, std::int64_t> counts()
    {
        std::map<std::string, std::int64_t> c;
        for (const char* t : {"datafile", "run", "run_limit", "device", "record", "measurement"})
            c[t] = count(t);
        return c;
    }

    // The database as one of the roles of line_roles.sql, which is run once
    // first (PostgreSQL).
    std::string as_role(const std::string& role)
    {
        if (!roles_made_) {
            roles_lock serialised;
            db_open(dest_)->exec(slurp(std::string(REPORT_QUERIES) + "/line_roles.sql"));
        }
        roles_made_ = true;
        return dest_.substr(0, dest_.find("://") + 3) + role + "@" + dest_.substr(dest_.find('@') + 1);
    }

    scratch_dir dir_;
    bool roles_made_ = false;
    std::unique_ptr<test_database> db_;
    std::string dest_;
};

const std::vector<double> pass = {24.7, 3.85, 8.2, 2.75, 440.125, 31.4};
const std::vector<double> fail2 = {24.71, 4.62, 8.1, 2.8, 439.9, 30.2};

TEST_P(db_import_test, importing_a_file_twice_adds_nothing)
{
    std::string path = dir_.write("LINE1.dat", worked_example());
    std::vector<std::string> said = import({path});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], path + ": imported as file 1, 2 records");
    std::map<std::string, std::int64_t> want = {{"datafile", 1}, {"run", 1},    {"run_limit", 6},
                                                {"device", 2},   {"record", 2}, {"measurement", 12}};
    EXPECT_EQ(counts(), want);
    said = import({path});
    EXPECT_EQ(said, std::vector<std::string>{path + ": nothing new (file 1)"});
    EXPECT_EQ(counts(), want);
    // Copied elsewhere, it is still the same file.
    std::string copy = dir_.write("copy.dat", worked_example());
    said = import({copy});
    EXPECT_EQ(said, std::vector<std::string>{copy + ": nothing new (file 1)"});
    EXPECT_EQ(counts(), want);

    auto rows = query("SELECT r.line, r.dnum, r.verdict, r.recomputed, m.value, m.ok, l.his FROM record r "
                      "JOIN measurement m ON m.file_id = r.file_id AND m.seq = r.seq AND m.pos = 2 "
                      "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = 2 ORDER BY r.seq");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[1][0], "14");
    EXPECT_EQ(*rows[1][1], "2");
    EXPECT_EQ(*rows[1][2], "NG");
    EXPECT_EQ(*rows[1][3], "NG");
    EXPECT_FLOAT_EQ(std::stof(*rows[1][4]), 4.62f);
    EXPECT_EQ(*rows[1][5], "0");
    EXPECT_EQ(*rows[0][5], "1");
    EXPECT_EQ(std::stof(*rows[1][6]), 4.5f);
}

TEST_P(db_import_test, a_grown_file_adds_only_its_new_records)
{
    std::string text = worked_example();
    std::string path = dir_.write("LINE1.dat", text);
    import({path});
    // The next run adds to the file: device 2 retested and passing, then a new one;
    // later the file is extended under a second header.
    std::string more = with_line_ends(record(2, pass, true) + record(3, fail2, false), "\r\n");
    dir_.write("LINE1.dat", more, true);
    std::vector<std::string> said = import({path});
    EXPECT_EQ(said, std::vector<std::string>{path + ": 2 new records added to file 1"});
    EXPECT_EQ(count("record"), 4);
    EXPECT_EQ(count("measurement"), 24);
    EXPECT_EQ(count("run"), 1);
    auto dev = query("SELECT dnum, tests, first_verdict, last_verdict FROM device ORDER BY dnum");
    ASSERT_EQ(dev.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{*dev[1][0], *dev[1][1], *dev[1][2], *dev[1][3]}),
              (std::vector<std::string>{"2", "2", "NG", "OK"}));
    EXPECT_EQ(*dev[2][3], "NG");
    auto seqs = query("SELECT seq, line, dnum FROM record ORDER BY seq");
    ASSERT_EQ(seqs.size(), 4u);
    EXPECT_EQ(*seqs[2][1], "15");
    EXPECT_EQ(*seqs[3][2], "3");

    dir_.write("LINE1.dat", with_line_ends("\n" + header(qc_table(), "QC", "LINE1") + record(4, pass, true), "\r\n"), true);
    said = import({path});
    EXPECT_EQ(said, std::vector<std::string>{path + ": 1 new records added to file 1"});
    auto runs = query("SELECT run_seq, test_mode FROM run ORDER BY run_seq");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(*runs[1][1], "QC");
    EXPECT_EQ(*query("SELECT run_seq FROM record WHERE dnum = 4").at(0)[0], "2");
    EXPECT_EQ(count("run_limit"), 12);
    EXPECT_EQ(import({path}), std::vector<std::string>{path + ": nothing new (file 1)"});
}

TEST_P(db_import_test, a_record_cut_short_waits_for_the_rest_of_it)
{
    std::string full = worked_example() + with_line_ends(record(3, pass, true), "\r\n");
    std::string path = dir_.write("LINE1.dat", full.substr(0, full.size() - 20));
    import({path});
    EXPECT_EQ(count("record"), 2);
    dir_.write("LINE1.dat", full.substr(full.size() - 20), true);
    EXPECT_EQ(import({path}), std::vector<std::string>{path + ": 1 new records added to file 1"});
    EXPECT_EQ(count("record"), 3);
    EXPECT_EQ(count("measurement"), 18);
}

TEST_P(db_import_test, a_rewritten_file_is_imported_as_a_new_file)
{
    std::string path = dir_.write("LINE1.dat", worked_example());
    import({path});
    // Overwritten at the station: same header, other devices.
    dir_.write("LINE1.dat", with_line_ends(header(prod_table(), "PROD", "LINE1") + record(1, fail2, false), "\r\n"));
    std::vector<std::string> said = import({path});
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("no longer starts as the file imported from here before (file 1)"), std::string::npos);
    EXPECT_EQ(said[1], path + ": imported as file 2, 1 records");
    EXPECT_EQ(count("datafile"), 2);
    EXPECT_EQ(count("record"), 3);
}

// An older copy of an imported file (its first records, cut at a record
// boundary) is that file's start, whichever of the two comes first.
TEST_P(db_import_test, an_older_copy_adds_nothing_in_either_order)
{
    std::string full = worked_example() + with_line_ends(record(3, pass, true) + record(4, fail2, false), "\r\n");
    std::string half = worked_example();
    std::string header_only = with_line_ends(header(prod_table(), "PROD", "LINE1"), "\r\n");
    std::string path = dir_.write("LINE1.dat", full);
    import({path});
    std::map<std::string, std::int64_t> want = counts();
    ASSERT_EQ(want["record"], 4);
    for (const std::string& older : {half, header_only}) {
        std::string copy = dir_.write("older.dat", older);
        EXPECT_EQ(import({copy}), std::vector<std::string>{copy + ": nothing new: it is the start of file 1 (an older copy?)"});
        EXPECT_EQ(counts(), want);
    }

    // The other order, on a file of another mode: the copy first, then the
    // file it was taken from.
    std::string qc = with_line_ends(header(qc_table(), "QC", "LINE2") + record(1, pass, true) + record(2, pass, true), "\r\n");
    std::string copy = dir_.write("older2.dat", qc);
    EXPECT_EQ(import({copy}), std::vector<std::string>{copy + ": imported as file 2, 2 records"});
    std::string grown = dir_.write("LINE2.dat", qc + with_line_ends(record(3, fail2, false), "\r\n"));
    EXPECT_EQ(import({grown}), std::vector<std::string>{grown + ": 1 new records added to file 2"});
    EXPECT_EQ(count("datafile"), 2);
    EXPECT_EQ(count("record"), 7);
}

TEST_P(db_import_test, unreadable_files_are_told_and_the_others_imported)
{
    std::string good = dir_.write("good.dat", worked_example());
    std::string nohead = dir_.write("nohead.dat", "d=1 2 3 OK\r\n");
    db_import_result res;
    std::vector<std::string> said = import({dir_.file("missing.dat"), nohead, good}, &res);
    EXPECT_EQ(res.files_refused, 2u);
    EXPECT_EQ(res.files_failed, 0u);
    EXPECT_EQ(res.files_imported, 1u);
    ASSERT_EQ(said.size(), 3u);
    EXPECT_NE(said[0].find("missing.dat: not imported: cannot open"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("nohead.dat: not imported: no header"), std::string::npos) << said[1];
    EXPECT_EQ(count("record"), 2);
}

// A header written in a DOS or Latin-1 code page holds bytes that are no
// UTF-8, which PostgreSQL refuses in text: they go in as U+FFFD, the
// values as they are.
TEST_P(db_import_test, header_text_that_is_no_utf8_is_stored_with_replacement_characters)
{
    std::vector<item> items = prod_table();
    items[5].desc = "Spannung \xC4 \xC3\xA4";
    items[5].unit = "\xB5V";
    std::string path = dir_.write("LATIN1.dat", with_line_ends(header(items, "PROD", "LATIN1") + record(1, pass, true), "\r\n"));
    EXPECT_EQ(import({path}), std::vector<std::string>{path + ": imported as file 1, 1 records"});
    auto rows = query("SELECT description, unit FROM run_limit WHERE pos = 6");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], "Spannung \xEF\xBF\xBD \xC3\xA4");
    EXPECT_EQ(*rows[0][1], "\xEF\xBF\xBDV");
    EXPECT_EQ(count("measurement"), 6);
    EXPECT_EQ(import({path}), std::vector<std::string>{path + ": nothing new (file 1)"});
}

// A lot with retests and some failures, from a fixed pseudo-random sequence.
std::string lot_text(unsigned seed, int devices)
{
    std::string s = header(prod_table(), "PROD", "LOT");
    unsigned x = seed;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return static_cast<double>((x >> 8) & 0xFFFF) / 65535.0;
    };
    const double nominal[] = {24.7, 3.9, 8.5, 2.8, 440, 34}, spread[] = {0.06, 1.8, 3, 0.5, 12, 36};
    for (int d = 1; d <= devices; ++d) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::vector<double> v;
            bool ok = true;
            for (int i = 0; i < 6; ++i) {
                float f = static_cast<float>(nominal[i] + spread[i] * (next() - 0.5));
                f = std::strtof(fmt("%.3f", static_cast<double>(f)).c_str(), nullptr);
                v.push_back(f);
                ok = ok && f <= prod_table()[i].his && f >= prod_table()[i].los;
            }
            s += record(static_cast<unsigned>(d), v, ok);
            if (ok || next() < 0.5)
                break;
        }
    }
    return s;
}

// The tables as the first version of the import made them: no station per
// file, no hashes per header and record, no import times.
const char* first_schema = R"(
CREATE TABLE IF NOT EXISTS datafile (
    id             BIGINT PRIMARY KEY,
    path           TEXT NOT NULL,
    header_hash    TEXT NOT NULL,
    imported_bytes BIGINT NOT NULL,
    prefix_hash    TEXT NOT NULL,
    records        BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS datafile_by_header ON datafile (header_hash);
CREATE TABLE IF NOT EXISTS run (
    file_id   BIGINT NOT NULL REFERENCES datafile (id),
    run_seq   INTEGER NOT NULL,
    line      BIGINT NOT NULL,
    test_item TEXT NOT NULL,
    test_mode TEXT NOT NULL,
    data_path TEXT NOT NULL,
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
    PRIMARY KEY (file_id, seq),
    FOREIGN KEY (file_id, run_seq) REFERENCES run (file_id, run_seq),
    FOREIGN KEY (file_id, dnum) REFERENCES device (file_id, dnum) DEFERRABLE INITIALLY DEFERRED
);
-- A device's records; SQLite also needs it to check the key above cheaply.
CREATE INDEX IF NOT EXISTS record_by_device ON record (file_id, dnum, seq);
CREATE TABLE IF NOT EXISTS measurement (
    file_id BIGINT NOT NULL,
    seq     BIGINT NOT NULL,
    pos     INTEGER NOT NULL,
    value   DOUBLE PRECISION,
    ok      INTEGER NOT NULL,
    PRIMARY KEY (file_id, seq, pos),
    FOREIGN KEY (file_id, seq) REFERENCES record (file_id, seq)
);
)";

// Rows as the first import left them: a new import's rows without the later columns.
void copy_as_first_import(db_backend& from, db_backend& to)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
        {"datafile", {"id", "path", "header_hash", "imported_bytes", "prefix_hash", "records"}},
        {"run", {"file_id", "run_seq", "line", "test_item", "test_mode", "data_path"}},
        {"run_limit", {"file_id", "run_seq", "pos", "testnum", "description", "unit", "his", "los"}},
        {"device", {"file_id", "dnum", "tests", "first_verdict", "last_verdict"}},
        {"record", {"file_id", "seq", "line", "run_seq", "dnum", "verdict", "recomputed"}},
        {"measurement", {"file_id", "seq", "pos", "value", "ok"}}};
    to.exec(first_schema);
    for (const auto& [table, columns] : tables) {
        std::string list;
        for (const std::string& c : columns)
            list += (list.empty() ? "" : ", ") + c;
        std::vector<db_value> values;
        for (const db_row& r : from.query("SELECT " + list + " FROM " + table + " ORDER BY 1, 2"))
            for (const std::optional<std::string>& v : r)
                values.push_back(v ? db_value::of(*v) : db_value::null());
        to.insert_rows(table, columns, values);
    }
}

TEST_P(db_import_test, a_database_of_the_first_import_is_brought_up_to_date)
{
    std::string a_text = worked_example();
    std::string a = dir_.write("LINE1.dat", a_text), b = dir_.write("LOT.dat", lot_text(3, 5));
    {
        auto scratch = db_open_sqlite(dir_.file("scratch.sqlite"));
        db_import(*scratch, {a, b}, {"x"}, [](const std::string&) {});
        copy_as_first_import(*scratch, *db_open(dest_));
    }
    std::map<std::string, std::int64_t> before = counts();
    ASSERT_EQ(before["datafile"], 2);
    ASSERT_EQ(static_cast<std::uint64_t>(before["record"]), 2 + summarize({b}, {}).total.records);
    try {
        db_export(*db_open(dest_), dir_.file(""), {});
        ADD_FAILURE() << "the report from an old database should be refused";
    } catch (const db_error& e) {
        EXPECT_NE(std::string(e.what()).find("made by an earlier m2-report: an import into it"), std::string::npos)
            << e.what();
    }

    // The station imports its file again, grown by a record.
    dir_.write("LINE1.dat", with_line_ends(record(3, pass, true), "\r\n"), true);
    std::vector<std::string> said = import({a});
    EXPECT_EQ(said, (std::vector<std::string>{
                        "database: made by an earlier m2-report, brought up to date (added datafile.station, "
                        "run.prefix_hash, record.prefix_hash, record.imported_at, record.live; records keyed by "
                        "their line, devices counted per run, the views' figures kept at import); a file imported "
                        "before gets its station when its station imports it again",
                        a + ": file 1, imported before files carried their station, is station st1's",
                        a + ": 1 new records added to file 1"}));
    std::map<std::string, std::int64_t> want = before;
    want["record"] += 1;
    want["measurement"] += 6;
    want["device"] += 1;
    EXPECT_EQ(counts(), want);
    auto files = query("SELECT id, station FROM datafile ORDER BY id");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0][1], std::optional<std::string>("st1"));
    EXPECT_EQ(files[1][1], std::nullopt) << "a file not imported again keeps no station";
    auto recs = query("SELECT seq, imported_at IS NULL, live, prefix_hash IS NULL FROM record WHERE file_id = 1 ORDER BY seq");
    ASSERT_EQ(recs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        std::string old = i < 2 ? "1" : "0";
        EXPECT_EQ(*recs[i][1], db_is_postgres(dest_) ? (i < 2 ? "t" : "f") : old) << "imported_at of record " << i + 1;
        EXPECT_EQ(*recs[i][2], "0");
        EXPECT_EQ(*recs[i][3], db_is_postgres(dest_) ? "f" : "0") << "every hash of file 1 is filled in";
    }
    EXPECT_EQ(count("run WHERE prefix_hash IS NULL"), 1) << "only file 2's header waits for its hash";

    // Once brought up to date, nothing more to tell; the hashes filled in
    // make an older copy of the file known as such.
    EXPECT_EQ(import({a}), std::vector<std::string>{a + ": nothing new (file 1)"});
    std::string older = dir_.write("older.dat", a_text.substr(0, a_text.rfind("\r\n d=")));
    EXPECT_EQ(import({older}), std::vector<std::string>{older + ": nothing new: it is the start of file 1 (an older copy?)"});
    EXPECT_EQ(counts(), want);

    // The views and the report read it: the newest record is the one just
    // imported, not one of unknown time.
    auto newest = query("SELECT dnum FROM line_latest_records WHERE station = 'st1' AND newest = 1");
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(*newest[0][0], "3");
    std::vector<db_exported> back = db_export(*db_open(dest_), dir_.file(""), {});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "st1:" + a + " (file 1)");
    EXPECT_EQ(back[1].name, "(station unknown):" + b + " (file 2)");
}

TEST_P(db_import_test, documented_queries_give_the_figures_of_the_summary)
{
    std::vector<std::string> paths = {dir_.write("a.dat", lot_text(1, 300)), dir_.write("b.dat", lot_text(2, 200))};
    import(paths);
    lot_summary lot = summarize(paths, {});
    ASSERT_GT(lot.total.retests, 0u);
    ASSERT_LT(lot.total.final_ok, lot.total.devices);

    std::string manual = slurp(REPORT_MANUAL);
    auto sql = [&](const char* name) {
        std::string q = slurp(std::string(REPORT_QUERIES) + "/" + name);
        EXPECT_FALSE(q.empty()) << name;
        EXPECT_NE(manual.find(std::string("*") + name + "*"), std::string::npos)
            << "m2-report(1) does not point at " << name;
        return q;
    };

    sql("line_views.sql");
    auto hours = query("SELECT SUM(devices), SUM(retested), SUM(first_pass_ok), SUM(final_ok), SUM(imported_late) "
                       "FROM line_yield_per_hour WHERE station = 'st1'");
    EXPECT_EQ((std::vector<std::string>{*hours[0][0], *hours[0][1], *hours[0][2], *hours[0][3], *hours[0][4]}),
              (std::vector<std::string>{std::to_string(lot.total.devices), std::to_string(lot.total.retests),
                                        std::to_string(lot.total.first_ok), std::to_string(lot.total.final_ok),
                                        std::to_string(lot.total.devices)}));

    auto yields = query(sql("yield_per_file.sql"));
    ASSERT_EQ(yields.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const file_summary& f = lot.files[i];
        EXPECT_EQ(std::stoull(*yields[i][2]), f.devices);
        EXPECT_EQ(std::stoull(*yields[i][3]), f.retests);
        EXPECT_NEAR(std::stod(*yields[i][4]), 100.0 * f.first_ok / f.devices, 0.051);
        EXPECT_NEAR(std::stod(*yields[i][5]), 100.0 * f.final_ok / f.devices, 0.051);
    }

    auto failures = query(sql("failures_per_item.sql"));
    std::uint64_t listed = 0;
    for (const db_row& r : failures) {
        const item_summary& it = lot.total.items.at(std::stoul(*r[0]) - 1);
        EXPECT_EQ(std::stoull(*r[3]), it.failed_tests) << "item " << *r[0];
        listed += std::stoull(*r[3]);
    }
    std::uint64_t want = 0;
    for (const item_summary& it : lot.total.items)
        want += it.failed_tests;
    EXPECT_EQ(listed, want);
    ASSERT_FALSE(failures.empty());

    auto cap = query(sql("capability_per_item.sql"));
    ASSERT_EQ(cap.size(), 6u);
    for (const db_row& r : cap) {
        const item_summary& it = lot.total.items.at(std::stoul(*r[0]) - 1);
        capability c = capability_of(it.stats, it.key.his, it.key.los);
        SCOPED_TRACE("item " + *r[0]);
        EXPECT_EQ(std::stoull(*r[3]), it.stats.n);
        EXPECT_NEAR(std::stod(*r[6]), it.stats.mean(), 0.0006);
        EXPECT_NEAR(std::stod(*r[7]), *it.stats.stdev(), 0.00006);
        EXPECT_NEAR(std::stod(*r[8]), *it.stats.within(), 0.00006);
        EXPECT_NEAR(std::stod(*r[9]), *c.cp, 0.0051);
        EXPECT_NEAR(std::stod(*r[10]), *c.cpk, 0.0051);
        EXPECT_NEAR(std::stod(*r[11]), *c.pp, 0.0051);
        EXPECT_NEAR(std::stod(*r[12]), *c.ppk, 0.0051);
    }
}

// Records of the production and QC tables around their nominal values, with
// shifts, a trend and outliers planted, one of them across two files.
struct spc_files {
    std::string a, b;
};

// Records from..from+n-1 around the nominal values of the production table's
// items, each value nominal + wiggle * plant(record index, position, noise in -1..1).
template <class plant_fn>
std::string spc_rows(const std::vector<item>& table, int from, int n, unsigned& x, plant_fn&& plant)
{
    const double nominal[] = {24.7, 3.9, 8.5, 2.8, 440, 34}, wiggle[] = {0.02, 0.1, 0.2, 0.1, 1, 2};
    std::string s;
    for (int i = 0; i < n; ++i) {
        std::vector<double> v;
        bool ok = true;
        for (int k = 0; k < 6; ++k) {
            x = x * 1103515245u + 12345u;
            double noise = static_cast<double>((x >> 8) & 0xFFFF) / 32767.5 - 1;
            v.push_back(nominal[k] + wiggle[k] * plant(i, k, noise));
            float f = static_cast<float>(v.back());
            ok = ok && f <= table[k].his && f >= table[k].los;
        }
        s += record(static_cast<unsigned>(from + i), v, ok);
    }
    return s;
}

spc_files planted_shifts()
{
    unsigned x = 7;
    auto rows = [&](const std::vector<item>& table, int from, int n, auto&& plant) {
        return spc_rows(table, from, n, x, plant);
    };
    auto planted = [](int i, int k, double noise) {
        if (k == 0 && i >= 30 && i < 39)
            return 1.5 + noise * 0.2;    // 9 above the centre
        if (k == 1 && i >= 45 && i < 51)
            return -1 + 0.4 * (i - 45);  // 6 rising
        if (k == 5 && i >= 56)
            return 1.2 + noise * 0.1;    // 4 above here, 5 more in the next file
        if (k == 0 && i == 12)
            return -24.7 / 0.02;         // a dropout to 0.000
        if (k == 2 && i == 20)
            return (123457 - 8.5) / 0.2; // an overload
        return noise;
    };
    spc_files f;
    f.a = header(prod_table(), "PROD", "SPC1") + rows(prod_table(), 1, 60, planted);
    f.b = header(prod_table(), "PROD", "SPC2") +
          rows(prod_table(), 1, 40, [](int i, int k, double noise) { return k == 5 && i < 5 ? 1.2 : noise; }) +
          "\n" + header(qc_table(), "QC", "SPC2") +
          rows(qc_table(), 1, 20, [](int i, int k, double noise) { return k == 4 && i == 19 ? 8 : noise; });
    return f;
}

// The summary of a station's newest records straight from the rows, in
// JSON and as control charts: that of its files with the lines of the
// records not kept left empty, as the export writes them.
std::string summary_text(const std::vector<record_source>& sources, lot_summary* summary = nullptr)
{
    summary_options opt;
    opt.keep = 1000000;
    lot_summary lot = summarize(sources, opt);
    if (summary)
        *summary = lot;
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    write_json(lot, out);
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    for (std::size_t i = 0; i < lot.control.size(); ++i)
        text += html_control_charts(lot, i);
    return text;
}

TEST_P(db_import_test, a_station_s_newest_records_summarise_from_the_rows_as_from_their_files)
{
    // Two files of several headers, outliers, a dropout and an overload;
    // then a long one of which only its newest records are kept, with a
    // value printed at its limit and a record its verdict contradicts.
    spc_files spc = planted_shifts();
    std::vector<std::string> paths = {dir_.write("SPC1.dat", spc.a), dir_.write("SPC2.dat", spc.b)};
    import(paths);
    auto from_rows = [&](const std::string& station) {
        std::vector<record_source> sources;
        for (db_kept_source& k : db_newest_sources(*db_open(dest_), station))
            sources.push_back(std::move(k.source));
        return sources;
    };
    std::vector<record_source> files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        files.push_back(file_source(paths[i]));
        files.back().path = "st1:" + paths[i] + " (file " + std::to_string(i + 1) + ")";
    }
    lot_summary lot;
    std::string want = summary_text(files, &lot);
    ASSERT_EQ(lot.total.further_headers, 1u);
    ASSERT_GT(lot.total.items[0].outside, 0u);
    EXPECT_EQ(summary_text(from_rows("st1")), want);

    std::string head = header(prod_table(), "PROD", "LONG"), body;
    std::vector<std::string> lines;
    for (unsigned d = 1; d <= 700; ++d) {
        std::vector<double> v = pass;
        v[1] = d == 650 ? 4.5 : 3.85 + 0.001 * (d % 7);
        lines.push_back(record(d, v, d != 650 && d != 690));
    }
    for (const std::string& l : lines)
        body += l;
    std::string path = dir_.write("LONG.dat", head + body);
    auto db = db_open(dest_);
    db_import(*db, {path}, {"st2"}, [](const std::string&) {});
    // The file with its first 200 records' lines left empty.
    std::string kept_text = head;
    for (std::size_t i = 0; i < lines.size(); ++i)
        kept_text += i < 200 ? std::string(std::count(lines[i].begin(), lines[i].end(), '\n'), '\n') : lines[i];
    std::vector<record_source> kept = {file_source(dir_.write("KEPT.dat", kept_text))};
    kept[0].path = "st2:" + path + " (file 3)";
    want = summary_text(kept, &lot);
    ASSERT_EQ(lot.total.records, 500u);
    ASSERT_EQ(lot.total.open, 1u);
    ASSERT_EQ(lot.total.contradicted, 1u);
    EXPECT_EQ(summary_text(from_rows("st2")), want);
    EXPECT_TRUE(from_rows("nobody").empty());
    // Each kept record's line and import time, with its file's path.
    std::vector<db_kept_source> long_kept = db_newest_sources(*db_open(dest_), "st2");
    ASSERT_EQ(long_kept.size(), 1u);
    EXPECT_EQ(long_kept[0].path, path);
    ASSERT_EQ(long_kept[0].imported_at.size(), 500u);
    // The 201st record's line: each record's text starts with the line end before it.
    EXPECT_EQ(long_kept[0].imported_at.front().first, 1 + std::count(head.begin(), head.end(), '\n') + 201);
    EXPECT_TRUE(std::all_of(long_kept[0].imported_at.begin(), long_kept[0].imported_at.end(),
                            [](const auto& r) { return r.second.has_value(); }));
}

// How near the view's centre or s within comes to the summary's: the view
// works on the single-precision values the import keeps, the summary on the
// readings in thousandths that the files hold, and a moving range of two
// floats near 440 is off by a few parts in 10^5.
double same_figure(double summary)
{
    return 3e-4 * std::fabs(summary);
}

// The summary's run-rule signals (file path, line, rules) per item and limits.
using signal_key = std::tuple<std::string, int, float, float, std::string, long>;

std::map<signal_key, unsigned> summary_signals(const std::string& station, const std::vector<std::string>& paths)
{
    summary_options opt;
    opt.keep = 1000000;
    opt.rules = rules_all; // the view checks every rule
    lot_summary lot = summarize(paths, opt);
    std::map<signal_key, unsigned> got;
    for (std::size_t g = 0; g < lot.control.size(); ++g) {
        const item_key& k = lot.total.items[g].key;
        EXPECT_EQ(lot.control[g].signals.size(), lot.control[g].flagged);
        for (const rule_signal& s : lot.control[g].signals)
            got[{station, k.number, k.los, k.his, lot.files[s.file].path, s.line}] = s.rules;
    }
    return got;
}

TEST_P(db_import_test, the_run_rule_alarms_view_gives_the_signals_of_the_summary)
{
    spc_files f = planted_shifts();
    std::string a = dir_.write("SPC1.dat", f.a), b = dir_.write("SPC2.dat", f.b), c = dir_.write("LOT.dat", lot_text(4, 150));
    import({a, b});
    {
        auto db = db_open(dest_);
        db_import(*db, {c}, {"st2"}, [](const std::string&) {});
    }
    std::map<signal_key, unsigned> want = summary_signals("st1", {a, b}), other = summary_signals("st2", {c});
    want.insert(other.begin(), other.end());
    // Every rule is among them, and the 9 in a row across the two files.
    unsigned all = 0;
    for (const auto& [k, rules] : want)
        all |= rules;
    ASSERT_EQ(all, rule_beyond_3s | rule_nine_one_side | rule_six_trend | rule_two_of_three);
    // The ninth above the centre: the fifth record of the second file.
    long fifth = static_cast<long>(std::count(f.b.begin(), f.b.begin() + static_cast<long>(f.b.find("d=")), '\n')) + 5;
    signal_key ninth{"st1", 6, 20.0f, 50.0f, b, fifth};
    ASSERT_TRUE(want.count(ninth) && (want.at(ninth) & rule_nine_one_side));

    std::map<signal_key, unsigned> got;
    for (const db_row& r : query("SELECT station, item, low, high, path, line, beyond_3s, nine_one_side, six_trend, "
                                 "two_of_three FROM line_run_rule_alarms"))
        got[{*r[0], std::stoi(*r[1]), std::stof(*r[2]), std::stof(*r[3]), *r[4], std::stol(*r[5])}] =
            (*r[6] == "1" ? rule_beyond_3s : 0) | (*r[7] == "1" ? rule_nine_one_side : 0) |
            (*r[8] == "1" ? rule_six_trend : 0) | (*r[9] == "1" ? rule_two_of_three : 0);
    EXPECT_EQ(got, want);

    // The centre and s within of the summary; the outlier in the last record
    // of the QC run is the newest point of its item.
    lot_summary lot = summarize({a, b}, {});
    auto qc = std::find_if(lot.total.items.begin(), lot.total.items.end(),
                           [](const item_summary& it) { return it.key.number == 5 && it.key.his == 447.0f; });
    ASSERT_NE(qc, lot.total.items.end());
    const item_control& qc5 = lot.control.at(static_cast<std::size_t>(qc - lot.total.items.begin()));
    ASSERT_TRUE(qc5.limits);
    auto out = query("SELECT newest, centre, s_within, beyond_3s, dnum FROM line_run_rule_alarms "
                     "WHERE station = 'st1' AND item = 5 AND high < 448 ORDER BY newest DESC");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(*out.back()[0], "1");
    for (const db_row& r : out) {
        EXPECT_NEAR(std::stod(*r[1]), qc5.limits->centre, same_figure(qc5.limits->centre));
        EXPECT_NEAR(std::stod(*r[2]), qc5.limits->sigma, same_figure(qc5.limits->sigma));
    }

    // The dropout of item 1 and the overload of item 3 are set aside: the
    // view's limits are the summary's, near the nominal values.
    for (auto [number, nominal, wiggle, his] : {std::tuple{1, 24.7, 0.02, 24.8f}, std::tuple{3, 8.5, 0.2, 11.0f}}) {
        SCOPED_TRACE(number);
        auto it = std::find_if(lot.total.items.begin(), lot.total.items.end(),
                               [&](const item_summary& x) { return x.key.number == number && x.key.his == his; });
        ASSERT_NE(it, lot.total.items.end());
        const item_control& pc = lot.control.at(static_cast<std::size_t>(it - lot.total.items.begin()));
        ASSERT_TRUE(pc.limits);
        EXPECT_EQ(pc.limits->wild, 1u);
        EXPECT_NEAR(pc.limits->centre, nominal, wiggle);
        EXPECT_LT(pc.limits->sigma, wiggle);
        auto rows = query("SELECT centre, s_within FROM line_run_rule_alarms WHERE station = 'st1' AND item = " +
                          std::to_string(number) + " AND high BETWEEN " + std::to_string(his - 0.01) + " AND " +
                          std::to_string(his + 0.01));
        ASSERT_FALSE(rows.empty());
        for (const db_row& r : rows) {
            EXPECT_NEAR(std::stod(*r[0]), pc.limits->centre, same_figure(pc.limits->centre));
            EXPECT_NEAR(std::stod(*r[1]), pc.limits->sigma, same_figure(pc.limits->sigma));
        }
    }
}

// A database of the schema before the robust limits: its alarm view is made
// anew by the next import, and its alarms are the summary's.
TEST_P(db_import_test, the_next_import_gives_an_earlier_database_the_robust_alarm_view)
{
    std::string a = dir_.write("SPC1.dat", planted_shifts().a);
    import({a});
    std::map<signal_key, unsigned> want = summary_signals("st1", {a});
    ASSERT_FALSE(want.empty());
    const std::pair<int, const char*> earlier[] = {
        {2, "run-rule alarms against robust limits, from each item's newest points kept at import"},
        {4, "the run-rule alarm view made anew"},
        {5, "each file known by its device and inode too; each station's imports on their own; the alarms worked out "
            "at import"},
        {6, "the alarms worked out at import"},
        {7, "each item's capability sums kept at import"},
        {8, "the failures per hour kept at import"}};
    const std::string failures = "SELECT station, testnum, description, unit, SUM(failed_tests) FROM ";
    const std::string per_item = " GROUP BY station, testnum, description, unit ORDER BY station, testnum";
    auto all_time = query(failures + "item_failure" + per_item);
    ASSERT_FALSE(all_time.empty());
    EXPECT_EQ(query(failures + "item_failure_hour" + per_item), all_time);
    for (const auto& [version, what] : earlier) {
        SCOPED_TRACE(version);
        // No version before 9 kept the failures per hour.
        db_open(dest_)->exec("DROP VIEW line_run_rule_alarms; CREATE VIEW line_run_rule_alarms AS SELECT 1 AS centre; "
                             "DROP VIEW line_failures_per_hour; DROP TABLE item_failure_hour; "
                             "UPDATE schema_version SET version = " + std::to_string(version));
        EXPECT_EQ(import({a}), (std::vector<std::string>{"database: made by an earlier m2-report, brought up to date (" +
                                                             std::string(what) + ")",
                                                         a + ": nothing new (file 1)"}));
        EXPECT_EQ(count("line_run_rule_alarms"), static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(query(failures + "item_failure_hour" + per_item), all_time);
        EXPECT_EQ(count("line_failures_per_hour"), static_cast<std::int64_t>(all_time.size()))
            << "all imported within the hour";
        EXPECT_EQ(*query("SELECT MAX(version) FROM schema_version").at(0)[0], "9");
    }
}

// The view reads each item's newest points, which the import keeps however
// the records arrive (chunks, appends of one record and of many) and which
// a database of an earlier version gets from its records: its alarms are
// the summary's over those 508 points, among the newest 500, and nothing older.
TEST_P(db_import_test, the_alarms_view_reads_each_item_s_newest_points)
{
    const int n = 1340, kept = 508;
    unsigned x = 11;
    std::string head = header(prod_table(), "PROD", "LONG"), body;
    std::vector<std::size_t> ends; // of each record in body
    auto plant = [](int i, int k, double noise) {
        if (k == 0 && ((i >= 100 && i < 109) || (i >= 1230 && i < 1239)))
            return 1.5 + noise * 0.2; // 9 above, long ago and lately
        if (k == 1 && i >= 1250 && i < 1256)
            return -1 + 0.4 * (i - 1250); // 6 rising
        if (k == 3 && i == 1280)
            return 6.0; // beyond 3 s
        if (k == 2 && i == 1290)
            return 123457 / 0.2; // an overload, set aside
        return noise;
    };
    for (int i = 0; i < n; ++i) {
        body += spc_rows(prod_table(), i + 1, 1, x, [&](int, int k, double noise) { return plant(i, k, noise); });
        ends.push_back(body.size());
    }
    std::string path = dir_.file("LONG.dat");
    db_import_options opt{"st1"};
    opt.chunk_records = 97;
    std::size_t done = 0;
    auto import_up_to = [&](int upto) {
        std::size_t end = ends[static_cast<std::size_t>(upto - 1)];
        dir_.write("LONG.dat", (done ? "" : head) + body.substr(done, end - done), done > 0);
        done = end;
        auto db = db_open(dest_);
        db_import(*db, {path}, opt, [](const std::string&) {});
    };
    // The summary over a file of the newest 508 records: the same lines, shifted.
    auto expect_summary_alarms = [&](int records) {
        SCOPED_TRACE(records);
        EXPECT_EQ(count("item_point"), 6 * kept) << "each item keeps its newest points only";
        std::string tail = dir_.write("TAIL.dat", head + body.substr(ends[static_cast<std::size_t>(records - kept - 1)],
                                                                     ends[static_cast<std::size_t>(records - 1)] -
                                                                         ends[static_cast<std::size_t>(records - kept - 1)]));
        long first_line = std::stol(*query("SELECT MIN(line) FROM record").at(0)[0]), shift = records - kept;
        std::map<signal_key, unsigned> want;
        for (const auto& [k, rules] : summary_signals("st1", {tail}))
            if (std::get<5>(k) - first_line >= kept - 500)
                want[{std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), path, std::get<5>(k) + shift}] =
                    rules;
        unsigned all = 0;
        for (const auto& [k, rules] : want)
            all |= rules;
        ASSERT_EQ(all & (rule_beyond_3s | rule_nine_one_side | rule_six_trend),
                  rule_beyond_3s | rule_nine_one_side | rule_six_trend);
        lot_summary lot = summarize({tail}, {});
        std::map<signal_key, unsigned> got;
        for (const db_row& r : query("SELECT station, item, low, high, path, line, beyond_3s, nine_one_side, six_trend, "
                                     "two_of_three, newest, centre, s_within FROM line_run_rule_alarms")) {
            signal_key k{*r[0], std::stoi(*r[1]), std::stof(*r[2]), std::stof(*r[3]), *r[4], std::stol(*r[5])};
            got[k] = (*r[6] == "1" ? rule_beyond_3s : 0) | (*r[7] == "1" ? rule_nine_one_side : 0) |
                     (*r[8] == "1" ? rule_six_trend : 0) | (*r[9] == "1" ? rule_two_of_three : 0);
            EXPECT_EQ(std::stol(*r[10]), records - (std::get<5>(k) - first_line)) << "newest of line " << std::get<5>(k);
            auto it = std::find_if(lot.total.items.begin(), lot.total.items.end(),
                                   [&](const item_summary& s) { return s.key.number == std::get<1>(k); });
            ASSERT_NE(it, lot.total.items.end());
            const item_control& c = lot.control.at(static_cast<std::size_t>(it - lot.total.items.begin()));
            ASSERT_TRUE(c.limits);
            EXPECT_NEAR(std::stod(*r[11]), c.limits->centre, same_figure(c.limits->centre)) << "item " << std::get<1>(k);
            EXPECT_NEAR(std::stod(*r[12]), c.limits->sigma, same_figure(c.limits->sigma)) << "item " << std::get<1>(k);
        }
        EXPECT_EQ(got, want);
    };
    for (int upto : {700, 701, 1000, 1300})
        import_up_to(upto);
    expect_summary_alarms(1300);

    // Schema version 3 kept no points: the next import works them out from
    // the records, and those added then go on from them.
    db_open(dest_)->exec("DROP VIEW line_run_rule_alarms; DROP TABLE item_point; DROP TABLE chart_item; "
                         "UPDATE schema_version SET version = 3; CREATE VIEW line_run_rule_alarms AS SELECT 1 AS old");
    import_up_to(n);
    expect_summary_alarms(n);
}

// The alarms and sums the import keeps, however the records come (one at a
// time, a few, many in chunks; two files of the station in turn, which puts
// new points before older ones in file order; a cut), are those worked out
// anew from the rings and the records, row for row: the import writes only
// the alarms that changed and moves the rest on in place.
TEST_P(db_import_test, the_alarms_kept_at_import_are_those_worked_out_anew)
{
    auto plant = [](int i, int k, double noise) {
        int j = i % 260;
        if (k == 0 && j >= 40 && j < 52)
            return 1.5 + noise * 0.2; // 12 above
        if (k == 1 && j >= 80 && j < 87)
            return -1 + 0.4 * (j - 80); // 7 rising
        if (k == 3 && (j == 120 || j == 121))
            return 6.0; // beyond 3 s
        if (k == 4 && j >= 150 && j < 160)
            return j % 3 ? 2.4 : noise; // 2 of 3 beyond 2 s
        if (k == 5 && j >= 200)
            return 1 + noise * 0.5; // a shift
        if (k == 2 && j == 230)
            return 123457 / 0.2; // an overload, set aside
        return noise;
    };
    const char* names[2] = {"A.dat", "B.dat"};
    std::string text[2];
    std::vector<std::size_t> ends[2]; // of each record in text
    int made[2] = {0, 0};
    unsigned x = 5, r = 3;
    const std::string columns = "SELECT item_id, file_id, seq, pos, value, centre, s_within, beyond_3s, nine_one_side, "
                                "six_trend, two_of_three, newest FROM item_alarm ORDER BY item_id, file_id, seq, pos";
    const std::string sums = "SELECT id, points, n, mean, m2, mr_sum, mr_n FROM chart_item ORDER BY id";
    std::int64_t most = 0;
    for (int step = 0; step < 48; ++step) {
        SCOPED_TRACE(step);
        r = r * 1103515245u + 12345u;
        int f = static_cast<int>((r >> 16) % 2);
        int n = 1 + static_cast<int>((r >> 20) % (step % 6 == 0 ? 300 : 4));
        if (step == 30 && ends[0].size() > 20) {
            // A cut at a record's end, far back: the records after it leave.
            f = 0;
            std::size_t keep = ends[0].size() - 15;
            text[0].resize(ends[0][keep - 1]);
            ends[0].resize(keep);
            dir_.write(names[0], text[0]);
        }
        if (text[f].empty())
            text[f] = header(prod_table(), "PROD", names[f]);
        std::string more;
        for (int i = 0; i < n; ++i) {
            // Now and then a retest of the device before, whose values take no moving range.
            int dnum = made[f] + 1 - (made[f] % 17 == 5 ? 1 : 0);
            more += spc_rows(prod_table(), dnum, 1, x, [&](int, int k, double noise) { return plant(made[f], k, noise); });
            ++made[f];
            ends[f].push_back(text[f].size() + more.size());
        }
        dir_.write(names[f], text[f] + more);
        text[f] += more;
        db_import_options opt{"st1"};
        opt.chunk_records = 1 + (r >> 8) % 40;
        {
            auto db = db_open(dest_);
            db_import(*db, {dir_.file(names[f])}, opt, [](const std::string&) {});
        }
        std::vector<db_row> kept = query(columns), kept_sums = query(sums), anew, anew_sums;
        {
            auto db = db_open(dest_);
            db->begin_import("st1");
            db_rebuild_alarms(*db);
            db_rebuild_capability(*db);
            anew = db->query(columns);
            anew_sums = db->query(sums);
            db->exec("ROLLBACK");
        }
        ASSERT_EQ(kept, anew);
        most = std::max(most, static_cast<std::int64_t>(kept.size()));
        ASSERT_EQ(kept_sums.size(), anew_sums.size());
        for (std::size_t i = 0; i < kept_sums.size(); ++i) {
            EXPECT_EQ(kept_sums[i][0], anew_sums[i][0]);
            EXPECT_EQ(std::stod(*kept_sums[i][2]), std::stod(*anew_sums[i][2])) << "n";
            EXPECT_EQ(std::stod(*kept_sums[i][6]), std::stod(*anew_sums[i][6])) << "moving ranges";
            for (int c : {3, 4, 5})
                EXPECT_NEAR(std::stod(*kept_sums[i][c]), std::stod(*anew_sums[i][c]),
                            1e-7 * std::max(1.0, std::fabs(std::stod(*anew_sums[i][c]))))
                    << "column " << c;
        }
    }
    // Every rule among them, many alarms at once, and rings run round.
    EXPECT_GT(most, 60);
    for (const char* rule : {"beyond_3s", "nine_one_side", "six_trend", "two_of_three"})
        EXPECT_GT(count(std::string("item_alarm WHERE ") + rule + " = 1"), 0) << rule;
    EXPECT_GT(std::stoll(*query("SELECT MIN(points) FROM chart_item").at(0)[0]), chart_points_kept);
}

// A cut fills the station's rings anew from its newest records back; the
// rings must be those the line-wide rebuild fills: across runs and files, an
// item whose limits changed for one run skipping it, an item of a run that
// left keeping no point, and other stations untouched.
TEST_P(db_import_test, the_rings_refilled_at_a_cut_are_those_of_the_whole_rebuild)
{
    std::vector<item> wider = prod_table(), other = prod_table();
    wider[0].his += 1;
    other[1].los -= 1;
    unsigned x = 11;
    // Values that are no number (no point): now and then, and in B.dat for a
    // long stretch before the cut, so that item is sought further back in its run.
    auto rows = [&](const std::vector<item>& t, int from, int n, std::string& s, std::vector<std::size_t>* ends) {
        for (int i = 0; i < n; ++i) {
            int d = from + i;
            bool none = ends ? d >= 200 && d < 1960 : d % 97 == 7;
            s += spc_rows(t, d, 1, x, [&](int, int k, double v) { return k == 2 && none ? std::nan("") : v; });
            if (ends)
                ends->push_back(s.size());
        }
    };
    std::string a = header(prod_table(), "PROD", "A.dat"), b = header(prod_table(), "PROD", "B.dat"),
                c = header(prod_table(), "PROD", "C.dat");
    rows(prod_table(), 1, 400, a, nullptr);
    a += header(wider, "PROD", "A.dat");
    rows(wider, 401, 100, a, nullptr);
    std::vector<std::size_t> b_ends;
    rows(prod_table(), 1, 2000, b, &b_ends);
    b += header(other, "PROD", "B.dat");
    rows(other, 2001, 50, b, nullptr);
    rows(prod_table(), 1, 200, c, nullptr);
    std::string pa = dir_.write("A.dat", a), pb = dir_.write("B.dat", b), pc = dir_.write("C.dat", c);
    {
        auto db = db_open(dest_);
        db_import(*db, {pa, pb}, {"st1"}, [](const std::string&) {});
        db_import(*db, {pc}, {"st2"}, [](const std::string&) {});
    }
    const std::string rings = "SELECT c.station, c.testnum, c.description, c.unit, c.los, c.his, p.slot, p.file_id, "
                              "p.seq, p.pos, p.run_seq, p.value FROM item_point p JOIN chart_item c ON c.id = p.item_id "
                              "ORDER BY c.station, c.testnum, c.description, c.unit, c.los, c.his, p.slot";
    const std::string items = "SELECT station, testnum, description, unit, los, his, points FROM chart_item "
                              "WHERE points > 0 ORDER BY station, testnum, description, unit, los, his";
    const std::string sums = "SELECT station, testnum, description, unit, los, his, n, mean, m2, mr_sum, mr_n "
                             "FROM chart_item WHERE n > 0 ORDER BY station, testnum, description, unit, los, his";
    auto of = [](const std::vector<db_row>& rs, const std::string& station) {
        std::vector<db_row> out;
        std::copy_if(rs.begin(), rs.end(), std::back_inserter(out), [&](const db_row& r) { return r[0] == station; });
        return out;
    };
    std::vector<db_row> before = query(rings);
    // Close to the end, the sums taken apart; far back, most values go and
    // they are worked out anew.
    for (std::size_t keep : {1949, 99}) {
        SCOPED_TRACE(keep);
        // Nothing written on: records appended after the cut would go round
        // the rings by slot, which the whole rebuild lays out afresh.
        dir_.write("B.dat", b.substr(0, b_ends[keep] + 10));
        std::vector<std::string> said;
        {
            auto db = db_open(dest_);
            db_import(*db, {pb}, {"st1"}, [&](const std::string& s) { said.push_back(s); });
        }
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said[0].find("cut inside the record"), std::string::npos) << said[0];
        std::vector<db_row> kept = query(rings), kept_items = query(items), kept_sums = query(sums), anew, anew_items,
                            anew_sums;
        {
            auto db = db_open(dest_);
            db->begin_import("st1");
            db_rebuild_chart_points(*db);
            anew = db->query(rings);
            anew_items = db->query(items);
            anew_sums = db->query(sums);
            db->exec("ROLLBACK");
        }
        EXPECT_EQ(kept, anew);
        EXPECT_EQ(kept_items, anew_items);
        ASSERT_EQ(kept_sums.size(), anew_sums.size());
        for (std::size_t i = 0; i < kept_sums.size(); ++i) {
            for (int c : {0, 1, 2, 3, 4, 5, 6, 10})
                EXPECT_EQ(kept_sums[i][c], anew_sums[i][c]) << "column " << c;
            for (int c : {7, 8, 9})
                EXPECT_NEAR(std::stod(*kept_sums[i][c]), std::stod(*anew_sums[i][c]),
                            1e-7 * std::max(1.0, std::fabs(std::stod(*anew_sums[i][c]))))
                    << "column " << c;
        }
        // What the case is made to cover: st1's rings reach back into
        // A.dat's first run, the wider item holds its 100 points, st2's stay
        // as they were.
        EXPECT_EQ(of(kept, "st2"), of(before, "st2"));
        EXPECT_NE(of(kept, "st1"), of(before, "st1"));
        EXPECT_GT(count("item_point p JOIN datafile f ON f.id = p.file_id WHERE f.path LIKE '%A.dat' AND "
                        "p.run_seq = (SELECT MIN(run_seq) FROM run WHERE run.file_id = f.id)"),
                  0);
        EXPECT_EQ(count("chart_item WHERE points = 100"), 1);
    }
}

// Records of the production table: devices from..to, each passing.
std::string records(unsigned from, unsigned to)
{
    std::string s;
    for (unsigned d = from; d <= to; ++d)
        s += record(d, pass, true);
    return with_line_ends(s, "\r\n");
}

std::string prod_header(const char* name = "LINE1")
{
    return with_line_ends(header(prod_table(), "PROD", name), "\r\n");
}

// The station never ends its last line, so text appended to the file (a
// note, binary junk, a long line) lands on the last record's line. That
// record stands as imported, the records after it keep their own keys (their
// lines), and the line is told.
TEST_P(db_import_test, text_joined_onto_the_last_record_stalls_nothing)
{
    auto db = db_open(dest_);
    db_create_schema(*db);
    const std::string junks[] = {"note\n", "\x01\xfe\xff junk\n", std::string(70000, 'x') + "\n"};
    for (std::size_t i = 0; i < std::size(junks); ++i) {
        SCOPED_TRACE(i);
        std::string n = std::to_string(i), path = dir_.write("LINE" + n + ".dat", prod_header() + records(1, 2));
        db_import_options st{"st" + n};
        db_file_result first = db_import_file(*db, path, st);
        long joined = 14; // record 2's line
        dir_.write("LINE" + n + ".dat", junks[i] + records(3, 4), true);
        db_file_result r = db_import_file(*db, path, st);
        EXPECT_EQ(r.message, path + ": 2 new records added to file " + std::to_string(first.file_id));
        ASSERT_EQ(r.problems.size(), 1u);
        EXPECT_EQ(r.problems[0].line, joined);
        EXPECT_NE(r.problems[0].message.find("joined onto this line's record"), std::string::npos) << r.problems[0].message;
        auto lines = db->query("SELECT line FROM record WHERE file_id = ? ORDER BY seq", {db_value::of(first.file_id)});
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(*lines[3][0], std::to_string(joined + 3)) << "a blank line follows the junk's own line end";
        dir_.write("LINE" + n + ".dat", records(5, 5), true);
        EXPECT_EQ(db_import_file(*db, path, st).new_records, 1u);

        // The same file imported whole by another station: the unreadable
        // record shifts no key.
        db_file_result whole = db_import_file(*db, path, {"copy" + n});
        EXPECT_EQ(whole.new_records, 4u);
        ASSERT_FALSE(whole.problems.empty());
        EXPECT_EQ(whole.problems[0].line, joined);
        auto keys = db->query("SELECT seq FROM record WHERE file_id = ? ORDER BY seq", {db_value::of(whole.file_id)});
        ASSERT_EQ(keys.size(), 4u);
        EXPECT_EQ(*keys[1][0], std::to_string(joined + 2));
    }
}

// PostgreSQL refuses the byte 0 in text; it goes in as U+FFFD, in both.
TEST_P(db_import_test, a_nul_byte_in_a_header_is_stored_as_a_replacement_character)
{
    std::string text = prod_header();
    text.replace(text.find("M2"), 2, std::string("M\0" "2", 3));
    std::string path = dir_.write("NUL.dat", text + records(1, 1));
    EXPECT_EQ(import({path}), std::vector<std::string>{path + ": imported as file 1, 1 records"});
    EXPECT_EQ(*query("SELECT test_item FROM run").at(0)[0], "M\xEF\xBF\xBD" "2");
}

// A FIFO would block open() and a device never ends; only regular files are imported.
TEST_P(db_import_test, only_regular_files_are_imported)
{
    std::string fifo = dir_.file("F.dat"), zero = dir_.file("Z.dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    std::string target = dir_.write("target.txt", prod_header() + records(1, 2)), link = dir_.file("L.dat");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::vector<std::string> said = import({fifo, zero, link});
    ASSERT_EQ(said.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NE(said[i].find(": not imported: not a regular file"), std::string::npos) << said[i];
    EXPECT_EQ(said[2], link + ": imported as file 1, 2 records");
}

// Identity by place, not by content alone: an Overwrite that writes the same
// bytes again is a new file once the file was seen empty (as the station's
// Overwrite leaves it first), and what it writes later goes to the new file.
TEST_P(db_import_test, an_overwrite_seen_empty_is_a_new_file_even_with_the_same_bytes)
{
    std::string path = dir_.write("LINE1.dat", prod_header() + records(1, 12));
    auto db = db_open(dest_);
    db_create_schema(*db);
    EXPECT_EQ(db_import_file(*db, path, {"st1"}).new_records, 12u);
    dir_.write("LINE1.dat", "");
    EXPECT_EQ(db_import_file(*db, path, {"st1"}).what, db_file_result::outcome::not_yet);
    dir_.write("LINE1.dat", prod_header() + records(1, 3));
    db_file_result r = db_import_file(*db, path, {"st1"});
    EXPECT_EQ(r.message, path + ": imported as file 2, 3 records");
    EXPECT_NE(r.notice.find("emptied and written again since file 1 was imported"), std::string::npos) << r.notice;
    dir_.write("LINE1.dat", records(4, 12), true);
    EXPECT_EQ(db_import_file(*db, path, {"st1"}).message, path + ": 9 new records added to file 2");
    auto files = query("SELECT file_id, COUNT(*) FROM record GROUP BY file_id ORDER BY file_id");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(*files[0][1], "12");
    EXPECT_EQ(*files[1][1], "12");
}

// A file cut back in place, at a record's end or inside a record, and written
// on is the same file: the records before the cut stay once, those after it
// leave the database with their figures, the new ones are added. The same
// holds for an Overwrite that wrote the old first records' very bytes again
// while no one looked (it cannot be told from such a cut). Another file put
// in the path's place (the old one moved away) is a new file even with the
// same bytes, and the old one, found under its new name, adds nothing.
TEST_P(db_import_test, a_cut_is_the_same_file_and_a_file_put_in_its_place_a_new_one)
{
    const std::string head = prod_header(), full = head + records(1, 30);
    const std::size_t end7 = head.size() + records(1, 7).size();
    struct cut_case {
        const char* name;
        std::size_t keep;     // bytes kept of the file
        const char* told;     // in the notice
        std::int64_t records; // in the database afterwards
    };
    for (const cut_case& c : {cut_case{"at_a_record_end", end7, "cut after the record on line 19", 9},
                              cut_case{"inside_a_record", end7 + 30, "cut inside the record on line 20", 9},
                              cut_case{"just_before_a_record", end7 + 2, "cut after the record on line 19", 9}}) {
        SCOPED_TRACE(c.name);
        std::string name = std::string(c.name) + ".dat";
        std::string path = dir_.write(name, full);
        import({path});
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.keep)), 0);
        dir_.write(name, records(31, 32), true);
        std::vector<std::string> said = import({path});
        ASSERT_EQ(said.size(), 2u);
        EXPECT_NE(said[0].find(c.told), std::string::npos) << said[0];
        EXPECT_EQ(said[1], path + ": 2 new records added to file " +
                               *query("SELECT MAX(id) FROM datafile").at(0)[0]);
        EXPECT_EQ(count("record r JOIN datafile f ON f.id = r.file_id WHERE f.path LIKE '%" + name + "'"), c.records);
        lot_summary lot = summarize({path}, {});
        EXPECT_EQ(lot.total.records, 9u);
        EXPECT_EQ(*query("SELECT SUM(devices) FROM line_yield_per_hour").at(0)[0],
                  std::to_string(count("device")));
        EXPECT_EQ(import({path}), std::vector<std::string>{path + ": nothing new (file " +
                                                           *query("SELECT MAX(id) FROM datafile").at(0)[0] + ")"});
    }
    EXPECT_EQ(count("datafile"), 3);

    std::string path = dir_.write("LINE1.dat", full), moved = dir_.file("LINE1-1.dat");
    import({path});
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    dir_.write("LINE1.dat", head + records(1, 3));
    std::vector<std::string> said = import({path, moved});
    ASSERT_EQ(said.size(), 3u);
    EXPECT_NE(said[0].find("another file than the one imported from here before (file 4"), std::string::npos) << said[0];
    EXPECT_EQ(said[1], path + ": imported as file 5, 3 records");
    EXPECT_EQ(said[2], moved + ": nothing new (file 4)");
    EXPECT_EQ(count("record"), 3 * 9 + 30 + 3);
}

// A line that never was a record (a half record the station wrote on after,
// a note) stops no cut from keeping the records after it.
TEST_P(db_import_test, a_cut_keeps_the_records_after_a_line_that_never_was_one)
{
    std::string first = prod_header() + records(1, 3) + with_line_ends("\n d=     4", "\r\n"),
                full = first + records(5, 9);
    std::string path = dir_.write("LINE1.dat", full);
    import({path});
    EXPECT_EQ(count("record"), 8);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>((first + records(5, 7)).size())), 0);
    dir_.write("LINE1.dat", records(10, 10), true);
    std::vector<std::string> said = import({path});
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("its 2 records after line"), std::string::npos) << said[0];
    EXPECT_EQ(said[1], path + ": 1 new records added to file 1");
    EXPECT_EQ(count("record"), 7);
}

// A file cut inside a record and written on keeps its records before the
// cut once; the cut record and those after it leave the database with their
// figures.
TEST_P(db_import_test, a_file_cut_inside_a_record_keeps_its_surviving_records_once)
{
    std::string full = prod_header() + records(1, 30);
    std::string path = dir_.write("LINE1.dat", full);
    import({path});
    std::string cut = full.substr(0, full.size() - 20);
    dir_.write("LINE1.dat", cut + records(31, 33));
    std::vector<std::string> said = import({path});
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("cut inside the record on line 42"), std::string::npos) << said[0];
    EXPECT_EQ(said[1], path + ": 3 new records added to file 1");
    EXPECT_EQ(count("datafile"), 1);
    EXPECT_EQ(count("record"), 32);
    EXPECT_EQ(count("measurement"), 32 * 6);
    EXPECT_EQ(count("record WHERE dnum = 30"), 0);
    lot_summary lot = summarize({path}, {});
    EXPECT_EQ(*query("SELECT SUM(devices) FROM line_yield_per_hour").at(0)[0], std::to_string(lot.total.devices));
    EXPECT_EQ(import({path}), std::vector<std::string>{path + ": nothing new (file 1)"});
}

// Devices are counted per run as the summary counts them: an Add run under a
// new header, the counter falling back to 1, and one that wraps.
TEST_P(db_import_test, devices_are_counted_per_run_as_the_summary_counts_them)
{
    auto nums = [](std::initializer_list<unsigned> ds) {
        std::string s;
        for (unsigned d : ds)
            s += record(d, d % 3 ? pass : fail2, d % 3 != 0);
        return with_line_ends(s, "\r\n");
    };
    struct lot_case {
        const char* name;
        std::string text;
    };
    std::vector<lot_case> cases = {
        {"add", prod_header() + nums({1, 2, 3, 4, 5}) + "\r\n" + prod_header() + nums({1, 2, 3, 4, 5})},
        {"restart", prod_header() + nums({1, 2, 3, 3, 4, 1, 2, 3})},
        {"wrap", prod_header() + nums({65534, 65535, 0, 1, 2})},
    };
    for (const lot_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.write(std::string(c.name) + ".dat", c.text);
        auto db = db_open(dest_);
        db_import(*db, {path}, {c.name}, [](const std::string&) {});
        file_summary f = summarize({path}, {}).total;
        auto got = db->query("SELECT SUM(devices), SUM(retested), SUM(first_pass_ok), SUM(final_ok) "
                             "FROM line_yield_per_hour WHERE station = ?",
                             {db_value::of(std::string(c.name))});
        EXPECT_EQ((std::vector<std::string>{*got[0][0], *got[0][1], *got[0][2], *got[0][3]}),
                  (std::vector<std::string>{std::to_string(f.devices), std::to_string(f.retests),
                                            std::to_string(f.first_ok), std::to_string(f.final_ok)}));
    }
}

// Catching up goes in chunks, each committed with its place: a stop loses
// one chunk at most, and the next import goes on from the last one.
TEST_P(db_import_test, catching_up_commits_in_chunks)
{
    std::string path = dir_.write("BIG.dat", prod_header() + records(1, 250));
    db_create_schema(*db_open(dest_));
    db_import_options opt{"st1"};
    opt.chunk_records = 100;
    {
        stopping_db db(db_open(dest_), 2);
        EXPECT_THROW(db_import_file(db, path, opt), db_error);
    }
    EXPECT_EQ(count("record"), 200);
    auto db = db_open(dest_);
    db_file_result r = db_import_file(*db, path, opt);
    EXPECT_EQ(r.message, path + ": 50 new records added to file 1");
    EXPECT_EQ(count("record"), 250);
    EXPECT_EQ(count("device"), 250);
    EXPECT_EQ(*query("SELECT SUM(devices) FROM line_yield_per_hour").at(0)[0], "250");
}

// The schema is made once: a later start changes nothing, so a view built on
// a line view, and grants, stay.
TEST_P(db_import_test, a_later_start_leaves_the_schema_as_it_is)
{
    std::string path = dir_.write("LINE1.dat", worked_example());
    import({path});
    db_open(dest_)->exec("CREATE VIEW my_yield AS SELECT station, devices FROM line_yield_per_hour");
    dir_.write("LINE1.dat", records(3, 3), true);
    EXPECT_EQ(import({path}), std::vector<std::string>{path + ": 1 new records added to file 1"});
    EXPECT_EQ(*query("SELECT SUM(devices) FROM my_yield").at(0)[0], "3");
}

// In WAL mode a reader in the middle of a read holds off no import.
TEST_P(db_import_test, a_reader_holds_off_no_import)
{
    if (db_is_postgres(dest_))
        GTEST_SKIP() << "SQLite's journal only";
    std::string path = dir_.write("LINE1.dat", worked_example());
    import({path});
    EXPECT_EQ(*query("PRAGMA journal_mode").at(0)[0], "wal");
    auto reader = db_open(dest_);
    reader->exec("BEGIN");
    EXPECT_EQ(reader->query("SELECT COUNT(*) FROM line_latest_records").size(), 1u);
    dir_.write("LINE1.dat", records(3, 3), true);
    auto db = db_open(dest_);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(db_import_file(*db, path, {"st1"}).new_records, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the import waited for the reader";
    reader->exec("COMMIT");
}

// The two roles: an importer with only what the import needs, a reader
// with SELECT alone.
TEST_P(db_import_test, an_importer_role_and_a_reader_role_suffice)
{
    if (!db_is_postgres(dest_))
        GTEST_SKIP() << "roles are PostgreSQL's";
    std::string path = dir_.write("LINE1.dat", worked_example());
    import({path});
    auto importer = db_open(as_role("m2_import"));
    dir_.write("LINE1.dat", records(3, 3), true);
    EXPECT_EQ(db_import(*importer, {path}, {"st1"}, [](const std::string&) {}).new_records, 1u);
    auto reader = db_open(as_role("m2_read"));
    EXPECT_EQ(*reader->query("SELECT SUM(devices) FROM line_yield_per_hour").at(0)[0], "3");
    EXPECT_THROW(reader->exec("DELETE FROM record"), db_error);
}

// The reader can hold off no import: an import takes no advisory lock (so
// the reader holding any of them stops nothing), the station's turn is a row
// lock the reader cannot take, nor any table lock a writer waits on; its
// session is read-only (no large object) and it makes no
// temporary table. (PostgreSQL lets any role NOTIFY, in a read-only
// session too.) Appends arrive while it holds all it can.
TEST_P(db_import_test, the_reader_role_can_hold_off_no_import)
{
    if (!db_is_postgres(dest_))
        GTEST_SKIP() << "roles are PostgreSQL's";
    std::string path = dir_.write("LINE1.dat", worked_example());
    import({path});
    auto importer = db_open(as_role("m2_import"));
    importer->begin_import("st1");
    auto owner = db_open(dest_);
    EXPECT_EQ(*owner->query("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory'").at(0)[0], "0");
    importer->exec("ROLLBACK");

    auto reader = db_open(as_role("m2_read"));
    reader->exec("SELECT pg_advisory_lock(k) FROM generate_series(2087716440, 2087716450) k");
    reader->exec("SELECT pg_advisory_lock(0)");
    for (const char* refused : {"SELECT * FROM import_station FOR UPDATE", "SELECT * FROM datafile FOR KEY SHARE",
                                "LOCK TABLE import_station IN EXCLUSIVE MODE", "LOCK TABLE record IN SHARE MODE",
                                "SELECT lo_create(0)", "CREATE TEMPORARY TABLE t (i INTEGER)",
                                "BEGIN READ WRITE; CREATE TEMPORARY TABLE t (i INTEGER)"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(reader->exec(refused), db_error);
        try {
            reader->exec("ROLLBACK");
        } catch (const db_error&) {
        }
    }
    reader->exec("BEGIN; SELECT COUNT(*) FROM import_station; SELECT COUNT(*) FROM line_latest_records");
    dir_.write("LINE1.dat", records(3, 3), true);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(db_import(*importer, {path}, {"st1"}, [](const std::string&) {}).new_records, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the import waited for the reader";
    reader->exec("COMMIT");
}

// Neither a URI nor an SQLite file: refused, and never shown or made into a file.
TEST(db_destination, a_string_that_is_neither_uri_nor_sqlite_file_is_refused)
{
    scratch_dir dir;
    const std::string cases[] = {"host=db user=me password=s3cret dbname=line", "line", "line.sqlite3",
                                 "postgresql://me:s3cret@db/line?colour=%zz"};
    for (const std::string& dest : cases) {
        SCOPED_TRACE(dest);
        EXPECT_EQ(db_shown(dest).find("s3cret"), std::string::npos);
        std::string why = db_check(dest);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
        try {
            db_open(dest);
            ADD_FAILURE() << "opened";
        } catch (const db_error& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(db_check(dir.file("line.db")).empty());
    EXPECT_TRUE(db_check("postgresql://me@db/line").empty());
}

INSTANTIATE_TEST_SUITE_P(sqlite, db_import_test, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(postgres, db_import_test, ::testing::Values("postgres"));

} // namespace
