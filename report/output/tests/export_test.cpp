// The CSV export read back: one row per record with its run, the values as the
// file printed them and both verdicts, and one row per file and item with the
// summary's figures; a name with a comma or a quote stays one field. The
// JSON of a lot whose values went through the temporary file.
#include "report/output/export.h"
#include "report/output/tests/summary_print.h"
#include "report/read/tests/station_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

using namespace station_text;

namespace {

// RFC 4180 rows, CR LF ended.
std::vector<std::vector<std::string>> read_csv(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                rows.back().back() += text[++i];
            else if (c == '"')
                quoted = false;
            else
                rows.back().back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            if (i + 1 < text.size())
                rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    return rows;
}

TEST(csv_export, records_and_items_read_back_as_the_summary_has_them)
{
    std::vector<item> items = prod_table();
    items[1].desc = "Current, \"input\"";
    std::string text = header(items, "PROD", "CSV") + record(1, {24.7, 3.85, 8.2, 2.75, 440.125, 31.4}, true) +
                       record(3, {24.9, 3.85, 8.2, 2.75, 440.1, 31.4}, true) + // contradicted: 24.9 is above 24.8
                       record(1, {24.71, 4.62, 8.1, 2.8, 1234.5, 30.2}, false);  // a new run, a widened value
    scratch_dir dir;
    std::string path = dir.write("a,b.dat", text);
    csv_export csv;
    std::string error;
    ASSERT_TRUE(csv.open(dir.file("out"), error)) << error;
    summary_options opt;
    opt.on_record = [&](const record_view& v) { csv.record(v); };
    lot_summary lot = summarize({path}, opt);
    ASSERT_TRUE(csv.finish(lot, error)) << error;

    auto records = read_csv(dir.file("out/records.csv"));
    ASSERT_EQ(records.size(), 4u);
    std::vector<std::string> head = {"file", "line", "run", "device", "value1", "value2", "value3",
                                     "value4", "value5", "value6", "written", "recomputed"};
    EXPECT_EQ(records[0], head);
    std::vector<std::string> second = {path, "14", "1", "3", "24.900", "3.850", "8.200", "2.750", "440.100", "31.400",
                                       "OK", "NG"};
    EXPECT_EQ(records[2], second);
    EXPECT_EQ(records[3][2], "2");
    EXPECT_EQ(records[3][8], "1234.500");
    EXPECT_EQ(records[3][10], "NG");
    EXPECT_EQ(records[3][11], "NG");

    auto rows = read_csv(dir.file("out/items.csv"));
    ASSERT_EQ(rows.size(), 7u);
    ASSERT_EQ(rows[0].size(), 30u);
    EXPECT_EQ(rows[0][14], "cpk");
    EXPECT_EQ(rows[0][26], "all_cp");
    const item_summary& it = lot.files[0].items[1];
    EXPECT_EQ(rows[2][0], path);
    EXPECT_EQ(rows[2][1], "2");
    EXPECT_EQ(rows[2][2], "Current, \"input\"");
    EXPECT_EQ(rows[2][4], "3");
    EXPECT_EQ(rows[2][5], "4.5");
    EXPECT_EQ(rows[2][6], "3");
    EXPECT_EQ(rows[2][7], "1"); // 4.62 outside
    EXPECT_NEAR(std::stod(rows[2][8]), it.stats.mean(), 1e-9);
    EXPECT_NEAR(std::stod(rows[2][9]), *it.stats.stdev(), 1e-9);
    EXPECT_EQ(rows[2][11], "3.85");
    EXPECT_EQ(rows[2][12], "4.62");
    // Item 1: Cp from the moving ranges 0.2 and 0.19, their median / 0.954;
    // of all values, their mean / 1.128.
    double within = (0.2 + 0.19) / 2 / 0.954, all_within = (0.2 + 0.19) / 2 / 1.128;
    EXPECT_NEAR(std::stod(rows[1][13]), 0.2 / (6 * within), 1e-4);
    EXPECT_NEAR(std::stod(rows[1][26]), 0.2 / (6 * all_within), 1e-4);
    EXPECT_NEAR(std::stod(rows[1][25]), all_within, 1e-6);
    EXPECT_EQ(rows[1][17], "0"); // no failed test: the NG record fails item 2 and 5
}

TEST(csv_export, missing_folders_are_made_and_one_that_cannot_be_is_an_error)
{
    scratch_dir dir;
    {
        csv_export csv;
        std::string error;
        EXPECT_TRUE(csv.open(dir.file("a/b/out"), error)) << error;
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("a/b/out/records.csv")));
    csv_export csv;
    std::string error;
    EXPECT_FALSE(csv.open(dir.write("plain", "x") + "/dir/out", error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

} // namespace

namespace {

// The control charts' values past their memory budget go to a temporary
// file and come back from it: the document is the same to the last digit.
TEST(json_export, a_lot_whose_values_go_to_the_temporary_file_gives_the_same_document)
{
    std::mt19937 gen(3);
    std::normal_distribution<double> z(0, 1);
    scratch_dir dir;
    std::vector<std::string> paths;
    for (const char* name : {"LINE1.dat", "LINE2.dat"}) {
        std::string text = header(prod_table(), "PROD", "LOT");
        for (unsigned i = 0; i < 60000; ++i)
            text += record(i % 5000 + 1, {24.7 + 0.02 * z(gen), 3.85 + 0.1 * z(gen), 8.2, 2.75 + 0.01 * z(gen),
                                          440.1 + z(gen), 31.4 + z(gen)}, true);
        paths.push_back(dir.write(name, text));
    }
    summary_options in_memory, spilled;
    in_memory.rules = spilled.rules = rules_all;
    spilled.series_budget = 0;
    std::string notice;
    spilled.on_notice = [&](const std::string& what) { notice = what; };
    lot_summary a = summarize(paths, in_memory), b = summarize(paths, spilled);
    EXPECT_EQ(notice, "");
    std::string ja = captured([&](std::FILE* f) { write_json(a, f); }), jb = captured([&](std::FILE* f) { write_json(b, f); });
    EXPECT_GT(a.control.at(0).flagged, 0u);
    EXPECT_EQ(ja, jb);
}

} // namespace
