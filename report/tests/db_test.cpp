// The database import, the same tests on SQLite and on a real PostgreSQL
// server (started by the CTest fixture): a file imported twice adds nothing,
// a grown file adds only its new records, a record cut short waits for its
// end, a rewritten file becomes a new one, and the README's queries give the
// figures of the summary.
#include "report/db_import.h"
#include "report/item_stats.h"
#include "report/summary.h"
#include "report/tests/station_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace station_text;

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers must check for
// emptiness where the file has to exist. Binary mode keeps CR LF as it stands.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parameter names the backend. Each test gets its own scratch folder and its own database, and
// the helpers reach that database only through dest_, so the test bodies are the same for both
// backends.
class db_import_test : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        // SQLite needs only a path in the scratch folder. The early return leaves admin_ null,
        // which tells TearDown that there is no database to drop.
        if (GetParam() == "sqlite") {
            dest_ = dir_.file("line.sqlite");
            return;
        }
        // The variable names a folder with two files: skip, whose text is the reason not to run,
        // and uri, the server to use. GTEST_SKIP leaves SetUp and keeps the test body from
        // running, but TearDown still runs.
        const char* state = std::getenv("M2_TEST_PG_STATE");
        if (!state)
            GTEST_SKIP() << "no PostgreSQL server: run through ctest, whose fixture starts one";
        std::string skip = slurp(std::string(state) + "/skip");
        if (!skip.empty())
            GTEST_SKIP() << skip;
        std::string base = slurp(std::string(state) + "/uri");
        // A newline at the end of the file would otherwise become part of the connection string.
        while (!base.empty() && base.back() == '\n')
            base.pop_back();
        ASSERT_FALSE(base.empty()) << "the fixture wrote no URI";
        // The process id keeps test processes running side by side apart, and the counter keeps
        // the tests of one process apart: process 4321 creates m2t_4321_0, then m2t_4321_1.
        static std::atomic<int> counter{0};
        name_ = "m2t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        // This connection stays on the base database for the whole test, because PostgreSQL
        // refuses to drop the database a session is connected to.
        admin_ = db_open_postgres(base);
        admin_->exec("CREATE DATABASE " + name_);
        // Whatever follows the last slash is replaced, so the URI must end in a database name: one
        // ending in /postgres becomes one ending in /m2t_4321_0.
        dest_ = base.substr(0, base.rfind('/') + 1) + name_;
    }

    // Runs after a skipped or failed SetUp too, hence the null check and IF EXISTS. FORCE ends
    // sessions still open on the database, which would otherwise make the drop fail.
    void TearDown() override
    {
        if (admin_)
            admin_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }

    // Opens the database anew for each call, so a second import can know of the first only from
    // what was stored. Returns the messages in the order they were given; res, if not null,
    // receives the counts of files.
    std::vector<std::string> import(const std::vector<std::string>& paths, db_import_result* res = nullptr)
    {
        std::vector<std::string> said;
        auto db = db_open(dest_);
        db_import_result r = db_import(*db, paths, {"st1"}, [&](const std::string& m) { said.push_back(m); });
        if (res)
            *res = r;
        return said;
    }

    // The connection lasts for this one statement, so nothing tied to a session, such as a
    // temporary table, carries over to the next call.
    std::vector<db_row> query(const std::string& sql)
    {
        return db_open(dest_)->query(sql);
    }

    // The table name is joined into the SQL unquoted, so pass fixed names only. The count comes
    // back as text and is converted here.
    std::int64_t count(const std::string& table)
    {
        return std::stoll(*query("SELECT COUNT(*) FROM " + table).at(0)[0]);
    }

    // Comparing the whole map before and after an import shows at once that none of the six tables
    // gained or lost a row.
    std::map<std::string, std::int64_t> counts()
    {
        std::map<std::string, std::int64_t> c;
        for (const char* t : {"datafile", "run", "run_limit", "device", "record", "measurement"})
            c[t] = count(t);
        return c;
    }

    scratch_dir dir_;
    std::string dest_, name_;
    std::unique_ptr<db_backend> admin_;
};

// Measured values of one device in item order. The second set differs in what matters at item 2,
// where 4.62 is above the production limit of 4.5; 3.85 in the first set is within it.
const std::vector<double> pass = {24.7, 3.85, 8.2, 2.75, 440.125, 31.4};
const std::vector<double> fail2 = {24.71, 4.62, 8.1, 2.8, 439.9, 30.2};

TEST_P(db_import_test, importing_a_file_twice_adds_nothing)
{
    std::string path = dir_.write("LINE1.dat", worked_example());
    std::vector<std::string> said = import({path});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], path + ": imported as file 1, 2 records");
    // One run with six limits, and two records of six values each, which makes the 12
    // measurements.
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

    // A measurement is found by file, record and position, a limit by file, run and position.
    // Fixing the position at 2 in both joins leaves one row per record, with the value of item 2
    // beside its upper limit.
    auto rows = query("SELECT r.line, r.dnum, r.verdict, r.recomputed, m.value, m.ok, l.his FROM record r "
                      "JOIN measurement m ON m.file_id = r.file_id AND m.seq = r.seq AND m.pos = 2 "
                      "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = 2 ORDER BY r.seq");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[1][0], "14");
    EXPECT_EQ(*rows[1][1], "2");
    EXPECT_EQ(*rows[1][2], "NG");
    EXPECT_EQ(*rows[1][3], "NG");
    // 4.62 has no exact binary form, so the comparison allows for a last digit lost on the way
    // through the database. 4.5 is exact and is compared as such below.
    EXPECT_FLOAT_EQ(std::stof(*rows[1][4]), 4.62f);
    // This is the verdict on the single value: 4.62 against 4.5 gives 0 for the second record,
    // 3.85 gives 1 for the first.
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
    // The last argument makes the write append, so the bytes already imported stay as they were.
    dir_.write("LINE1.dat", more, true);
    std::vector<std::string> said = import({path});
    EXPECT_EQ(said, std::vector<std::string>{path + ": 2 new records added to file 1"});
    EXPECT_EQ(count("record"), 4);
    EXPECT_EQ(count("measurement"), 24);
    EXPECT_EQ(count("run"), 1);
    // A retest in a later import has to update the device's existing row: device 2 now counts two
    // tests, its last verdict turns to OK and its first stays NG.
    auto dev = query("SELECT dnum, tests, first_verdict, last_verdict FROM device ORDER BY dnum");
    ASSERT_EQ(dev.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{*dev[1][0], *dev[1][1], *dev[1][2], *dev[1][3]}),
              (std::vector<std::string>{"2", "2", "NG", "OK"}));
    EXPECT_EQ(*dev[2][3], "NG");
    auto seqs = query("SELECT seq, line, dnum FROM record ORDER BY seq");
    ASSERT_EQ(seqs.size(), 4u);
    EXPECT_EQ(*seqs[2][1], "15");
    EXPECT_EQ(*seqs[3][2], "3");

    // A record has no line end after its verdict, so the leading newline puts the new header on a
    // line of its own.
    dir_.write("LINE1.dat", with_line_ends("\n" + header(qc_table(), "QC", "LINE1") + record(4, pass, true), "\r\n"), true);
    said = import({path});
    EXPECT_EQ(said, std::vector<std::string>{path + ": 1 new records added to file 1"});
    auto runs = query("SELECT run_seq, test_mode FROM run ORDER BY run_seq");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(*runs[1][1], "QC");
    // The new record must hang on the second run, since its values are judged by that run's
    // limits. The second header also brings six more limits, 12 in all.
    EXPECT_EQ(*query("SELECT run_seq FROM record WHERE dnum = 4").at(0)[0], "2");
    EXPECT_EQ(count("run_limit"), 12);
    EXPECT_EQ(import({path}), std::vector<std::string>{path + ": nothing new (file 1)"});
}

TEST_P(db_import_test, a_record_cut_short_waits_for_the_rest_of_it)
{
    std::string full = worked_example() + with_line_ends(record(3, pass, true), "\r\n");
    // The 20 characters held back include the verdict, so the third record is incomplete and only
    // the first two may be stored.
    std::string path = dir_.write("LINE1.dat", full.substr(0, full.size() - 20));
    import({path});
    EXPECT_EQ(count("record"), 2);
    // With the rest appended the file equals full. The import has to resume after the last
    // complete record, because these 20 characters alone make no record.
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
    // The first message tells that the path now holds other content, the second gives the result
    // of the import.
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("no longer starts as the file imported from here before (file 1)"), std::string::npos);
    EXPECT_EQ(said[1], path + ": imported as file 2, 1 records");
    EXPECT_EQ(count("datafile"), 2);
    // The two records of file 1 are kept beside the one of file 2.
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
    // One copy ends after the second record, the other before any record, so a match on the header
    // alone must be recognised too.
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
    // The longer file has another name than the copy, so the two can be matched only by their
    // content. The one added record brings the total to 4 + 2 + 1 = 7.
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
    // The good file comes last, so its import shows that neither failure before it stopped the
    // loop.
    std::vector<std::string> said = import({dir_.file("missing.dat"), nohead, good}, &res);
    EXPECT_EQ(res.files_failed, 2u);
    EXPECT_EQ(res.files_imported, 1u);
    ASSERT_EQ(said.size(), 3u);
    EXPECT_NE(said[0].find("missing.dat: not imported: cannot open"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("nohead.dat: not imported: no header"), std::string::npos) << said[1];
    EXPECT_EQ(count("record"), 2);
}

// A lot with retests and some failures, from a fixed pseudo-random sequence.
std::string lot_text(unsigned seed, int devices)
{
    std::string s = header(prod_table(), "PROD", "LOT");
    unsigned x = seed;
    auto next = [&] {
        // Unsigned arithmetic wraps around without error, so a seed gives the same lot on each
        // run. The low eight bits are dropped because they repeat after few steps in a generator
        // of this kind.
        x = x * 1103515245u + 12345u;
        return static_cast<double>((x >> 8) & 0xFFFF) / 65535.0;
    };
    // A spread is the full width around the nominal value. Item 2 ranges over 3.9 ± 0.9, from 3.0
    // to 4.8, and so fails at times above 4.5; item 1 stays within 24.67 to 24.73 and passes.
    const double nominal[] = {24.7, 3.9, 8.5, 2.8, 440, 34}, spread[] = {0.06, 1.8, 3, 0.5, 12, 36};
    for (int d = 1; d <= devices; ++d) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::vector<double> v;
            bool ok = true;
            for (int i = 0; i < 6; ++i) {
                float f = static_cast<float>(nominal[i] + spread[i] * (next() - 0.5));
                // Rounded to the three decimals the file will show, so that the verdict is decided
                // on the value a reader gets. Otherwise 4.5004 would be failed here but read back
                // as 4.500, which passes.
                f = std::strtof(fmt("%.3f", static_cast<double>(f)).c_str(), nullptr);
                v.push_back(f);
                ok = ok && f <= prod_table()[i].his && f >= prod_table()[i].los;
            }
            s += record(static_cast<unsigned>(d), v, ok);
            // A passed device is done; a failed one is tested again in about half of the cases, at
            // most once.
            if (ok || next() < 0.5)
                break;
        }
    }
    return s;
}

TEST_P(db_import_test, readme_queries_give_the_figures_of_the_summary)
{
    std::vector<std::string> paths = {dir_.write("a.dat", lot_text(1, 300)), dir_.write("b.dat", lot_text(2, 200))};
    import(paths);
    lot_summary lot = summarize(paths, {});
    // Without a retest and a device that failed to the end, the comparisons below could agree
    // while proving little.
    ASSERT_GT(lot.total.retests, 0u);
    ASSERT_LT(lot.total.final_ok, lot.total.devices);

    std::string readme = slurp(REPORT_README);
    // Returns the query's text after checking that the README contains it character for character.
    // The check for emptiness is needed because an empty text would be found in any README.
    auto sql = [&](const char* name) {
        std::string q = slurp(std::string(REPORT_QUERIES) + "/" + name);
        EXPECT_FALSE(q.empty()) << name;
        EXPECT_NE(readme.find(q), std::string::npos) << name << " is not in the README as it stands";
        return q;
    };

    // Only the match with the README is checked here and the text is not run: the view queried
    // next must already exist after the import.
    sql("line_views.sql");
    // Summing over the hours makes the figures comparable with the lot's totals. All devices of
    // these files are expected to count as imported late.
    auto hours = query("SELECT SUM(devices), SUM(retested), SUM(first_pass_ok), SUM(final_ok), SUM(imported_late) "
                       "FROM line_yield_per_hour WHERE station = 'st1'");
    EXPECT_EQ((std::vector<std::string>{*hours[0][0], *hours[0][1], *hours[0][2], *hours[0][3], *hours[0][4]}),
              (std::vector<std::string>{std::to_string(lot.total.devices), std::to_string(lot.total.retests),
                                        std::to_string(lot.total.first_ok), std::to_string(lot.total.final_ok),
                                        std::to_string(lot.total.devices)}));

    auto yields = query(sql("yield_per_file.sql"));
    ASSERT_EQ(yields.size(), 2u);
    // Rows and files are compared by position, so the query must return the files in the order
    // they were imported. The tolerance of 0.051 covers percentages rounded to one decimal.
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
        // Item numbers start at 1, the summary's vector at 0.
        const item_summary& it = lot.total.items.at(std::stoul(*r[0]) - 1);
        EXPECT_EQ(std::stoull(*r[3]), it.failed_tests) << "item " << *r[0];
        listed += std::stoull(*r[3]);
    }
    std::uint64_t want = 0;
    for (const item_summary& it : lot.total.items)
        want += it.failed_tests;
    // The loop above checks only the items the query returned; equal sums show that no item with
    // failures was left out.
    EXPECT_EQ(listed, want);
    ASSERT_FALSE(failures.empty());

    auto cpk = query(sql("cpk_per_item.sql"));
    ASSERT_EQ(cpk.size(), 6u);
    for (const db_row& r : cpk) {
        const item_summary& it = lot.total.items.at(std::stoul(*r[0]) - 1);
        // The tolerances below are just over half a unit of the last decimal: three decimals for
        // the mean, four for the deviation, two for the indices.
        capability c = capability_of(it.stats, it.key.his, it.key.los);
        EXPECT_EQ(std::stoull(*r[3]), it.stats.n);
        EXPECT_NEAR(std::stod(*r[6]), it.stats.mean(), 0.0006);
        EXPECT_NEAR(std::stod(*r[7]), *it.stats.stdev(), 0.00006);
        // The query's indices use the overall standard deviation: the summary's Pp and Ppk.
        EXPECT_NEAR(std::stod(*r[8]), *c.pp, 0.0051);
        EXPECT_NEAR(std::stod(*r[9]), *c.ppk, 0.0051);
    }
}

// Two instantiations put the backend in front of the test name, so either can be selected by a
// filter.
INSTANTIATE_TEST_SUITE_P(sqlite, db_import_test, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(postgres, db_import_test, ::testing::Values("postgres"));

} // namespace
