// Item descriptions on the HTML page and in the JSON document: valid UTF-8
// passes as it is, every byte that starts no well-formed sequence becomes
// U+FFFD, and the page escapes what HTML needs.
#include "report/output/export.h"
#include "report/output/html_report.h"
#include "report/read/tests/station_text.h"
#include "report/output/tests/summary_print.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace station_text;

namespace {

const std::string fffd = "\xEF\xBF\xBD";

struct text_case {
    const char* name;
    std::string desc;  // as the file holds it
    std::string shown; // as the page and the JSON show it, before HTML's escapes
};

void PrintTo(const text_case& c, std::ostream* os)
{
    *os << c.name;
}

class item_text : public ::testing::TestWithParam<text_case> {};

std::string html_escaped(const std::string& s)
{
    std::string o;
    for (char c : s)
        o += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
    return o;
}

TEST_P(item_text, the_page_and_the_json_show_valid_utf8_and_replace_the_rest)
{
    const text_case& c = GetParam();
    std::vector<item> items = prod_table();
    items[5].desc = c.desc.c_str();
    scratch_dir dir;
    std::string path = dir.write("t.dat", header(items, "PROD", "T") + record(1, {24.7, 3.85, 8.2, 2.75, 440.1, 31.4}, true));
    lot_summary lot = summarize({path}, {});
    ASSERT_EQ(lot.total.items.at(5).key.desc, c.desc) << "the description should reach the summary as the file has it";

    std::string error;
    ASSERT_TRUE(write_html_report(dir.file("r.html"), lot, error)) << error;
    std::ifstream in(dir.file("r.html"), std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    EXPECT_NE(page.str().find("<h3>Item 6: " + html_escaped(c.shown) + " [mV], limits"), std::string::npos)
        << page.str().substr(page.str().find("<h3>Item 6"), 80);

    std::string json = captured([&](std::FILE* out) { write_json(lot, out); });
    EXPECT_NE(json.find("\"number\":6,\"description\":\"" + c.shown + "\""), std::string::npos)
        << json.substr(json.find("\"number\":6"), 80);
}

INSTANTIATE_TEST_SUITE_P(
    cases, item_text,
    ::testing::Values(
        text_case{"ascii", "Signal", "Signal"},
        text_case{"two_byte_letters", "Spannung \xC3\x84\xC3\xB6", "Spannung \xC3\x84\xC3\xB6"},
        text_case{"three_and_four_bytes", "\xE2\x82\xAC \xCE\xA9 \xF0\x9F\x94\x8B", "\xE2\x82\xAC \xCE\xA9 \xF0\x9F\x94\x8B"},
        text_case{"html_characters", "<b>R&D</b>", "<b>R&D</b>"},
        // A Latin-1 or DOS code page letter is no UTF-8.
        text_case{"latin1_letter", "Spannung \xC4", "Spannung " + fffd},
        text_case{"stray_continuation", "A\x80" "B", "A" + fffd + "B"},
        text_case{"cut_sequence", "A\xE2\x82" "B", "A" + fffd + fffd + "B"},
        text_case{"overlong_slash", "A\xC0\xAF" "B", "A" + fffd + fffd + "B"},
        text_case{"overlong_three_bytes", "A\xE0\x80\xAF" "B", "A" + fffd + fffd + fffd + "B"},
        text_case{"surrogate", "A\xED\xA0\x80" "B", "A" + fffd + fffd + fffd + "B"},
        text_case{"above_10ffff", "A\xF4\x90\x80\x80" "B", "A" + fffd + fffd + fffd + fffd + "B"}),
    [](const ::testing::TestParamInfo<text_case>& i) { return std::string(i.param.name); });

} // namespace
