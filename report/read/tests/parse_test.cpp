// The data-file parser on files as the station writes them (CR LF and LF, one
// run or runs added to one header, widened fields) and on every kind of bad
// input: each must end in the right problem at the right line, never a crash.
#include "report/read/datafile_read.h"
#include "report/read/line_reader.h"
#include "report/read/tests/station_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <random>
#include <unistd.h>

using namespace station_text;

namespace {

// Keeps its own copies of what the reader hands over, so a test can look at it after the read.
// `values` and `texts` run parallel to `records`: entry i of each belongs to record i.
struct collected : datafile_sink {
    std::vector<datafile_header> headers;
    std::vector<datafile_record> records;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<std::string>> texts;
    std::vector<datafile_problem> problems;
    void on_header(const datafile_header& h) override { headers.push_back(h); }
    void on_record(const datafile_record& r) override
    {
        records.push_back(r);
        // The spans point into storage this sink does not own, so the stored record gets empty
        // ones and the contents are copied into `values` and `texts`. A test must take them from
        // there, since the spans in `records` are empty.
        records.back().values = {};
        records.back().texts = {};
        values.emplace_back(r.values.begin(), r.values.end());
        texts.emplace_back(r.texts.begin(), r.texts.end());
    }
    void on_problem(const datafile_problem& p) override { problems.push_back(p); }
};

// Passes the text through a real file, so that opening, buffering and parsing run as they do in
// use. `read` may be null when a test does not care for the return value.
collected read_text(const std::string& text, bool* read = nullptr)
{
    scratch_dir dir;
    collected c;
    bool ok = datafile_read(dir.write("f.dat", text), c);
    if (read)
        *read = ok;
    return c;
}

// The parameter is the line end in which the worked example is written.
class line_ends : public ::testing::TestWithParam<const char*> {};

TEST_P(line_ends, worked_example_gives_two_devices_the_second_failing_item_2)
{
    std::string text = worked_example(GetParam());
    if (std::string(GetParam()) == "\r\n") {
        ASSERT_EQ(text.size(), 555u);
    }
    bool read = false;
    collected c = read_text(text, &read);
    ASSERT_TRUE(read);
    // The message is evaluated only when the check fails, that is when problems[0] exists.
    EXPECT_TRUE(c.problems.empty()) << c.problems[0].message;
    ASSERT_EQ(c.headers.size(), 1u);
    const datafile_header& h = c.headers[0];
    EXPECT_EQ(h.test_item, "M2");
    EXPECT_EQ(h.test_mode, "PROD");
    EXPECT_EQ(h.data_path, "data\\LINE1.dat");
    EXPECT_TRUE(h.complete);
    // Ends the test on a wrong count, because the loop below indexes six items.
    ASSERT_EQ(h.items.size(), 6u);
    const char* descs[] = {"Supply Voltage", "Input Current", "DC Voltage", "DC Voltage", "Osc Frequency", "Signal"};
    const char* units[] = {"V", "mA", "V", "V", "MHZ", "mV"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(h.items[i].number, static_cast<int>(i + 1));
        EXPECT_EQ(h.items[i].desc, descs[i]);
        EXPECT_EQ(h.items[i].unit, units[i]);
        // Compared without tolerance: a limit printed into the header has to read back as the very
        // value of the table it came from.
        EXPECT_EQ(h.items[i].his, prod_table()[i].his);
        EXPECT_EQ(h.items[i].los, prod_table()[i].los);
    }
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].line, 13);
    EXPECT_EQ(c.records[1].line, 14);
    EXPECT_EQ(c.records[0].dnum, 1u);
    EXPECT_TRUE(c.records[0].ok);
    EXPECT_EQ(c.records[1].dnum, 2u);
    // The verdict is the one written in the line; the reader does not work it out from the limits.
    EXPECT_FALSE(c.records[1].ok);
    EXPECT_EQ(c.values[1][1], 4.62f);
    EXPECT_EQ(c.values[0][4], 440.125f);
    // No line end follows the last record, and it still counts as whole because its verdict is
    // complete. Compare the case cut_in_the_verdict, where a lone N ends the file.
    EXPECT_EQ(c.records[1].end, text.size());
}

// A lone CR is the hardest of the three, since the reader has to see the byte after it before it
// can tell CR from CR LF.
INSTANTIATE_TEST_SUITE_P(crlf_lf_and_cr, line_ends, ::testing::Values("\r\n", "\n", "\r"));

TEST(datafile_read, runs_added_to_one_header_follow_it_as_records)
{
    // A second run with Add restarts the device numbers after the first run's records.
    std::string text = header(prod_table(), "PROD", "LINE1") + record(1, {24.7, 3.8, 8, 2.7, 440, 31}, true) +
                       record(2, {24.7, 3.9, 8, 2.7, 440, 31}, true) + record(3, {24.7, 5.9, 8, 2.7, 440, 31}, false);
    // Built with plain line feeds like the first run; with_line_ends then converts the joined text
    // in one go.
    std::string added = record(1, {24.7, 3.7, 8, 2.7, 441, 30}, true) + record(2, {24.65, 3.7, 8, 2.7, 441, 30}, true);
    collected c = read_text(with_line_ends(text + added, "\r\n"));
    EXPECT_TRUE(c.problems.empty());
    ASSERT_EQ(c.headers.size(), 1u);
    ASSERT_EQ(c.records.size(), 5u);
    // Device numbers may repeat within a file, so they do not identify a record. `seq` does: it
    // runs from 1 to 5 here while the device numbers go 1, 2, 3, 1, 2.
    unsigned dnums[] = {1, 2, 3, 1, 2};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(c.records[i].dnum, dnums[i]);
        EXPECT_EQ(c.records[i].seq, i + 1);
        EXPECT_EQ(c.records[i].line, static_cast<long>(13 + i));
    }
    EXPECT_EQ(c.values[4][0], 24.65f);
}

TEST(datafile_read, widened_fields_still_parse)
{
    // With three decimals 1500 becomes 1500.000, eight characters in a field made for seven, so
    // everything after it moves right and reading by column would cut values apart.
    std::vector<item> items = {{1, "Big Current       ", "mA", 1500.0f, -150.0f}, {2, "Signal            ", "mV", 50, 20}};
    // The values are sums of powers of two with at most three decimals, so their printed form is
    // exact and the comparisons below need no tolerance.
    std::string text = header(items, "QC", "W") + record(7, {1234.5, -123.25}, false) + record(8, {-1000.125, 30}, false);
    collected c = read_text(text);
    EXPECT_TRUE(c.problems.empty());
    ASSERT_EQ(c.headers.size(), 1u);
    EXPECT_EQ(c.headers[0].items[0].his, 1500.0f);
    EXPECT_EQ(c.headers[0].items[0].los, -150.0f);
    EXPECT_EQ(c.headers[0].items[0].unit, "mA");
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.values[0][0], 1234.5f);
    EXPECT_EQ(c.values[0][1], -123.25f);
    EXPECT_EQ(c.values[1][0], -1000.125f);
}

TEST(parse_item_line, splits_number_description_unit_and_limits)
{
    // Two of the cases pull against each other. "Gain Ratio" has no unit, so the last word before
    // the limits cannot simply be taken as one, while the line with single blanks has no columns
    // from which a blank unit could be told. The padded descriptions and the unit " V " also show
    // that outer blanks are trimmed.
    struct {
        std::string line;
        int number;
        const char* desc;
        const char* unit;
        float his, los;
    } cases[] = {
        {fmt(" %2d  %25s  %4s  %7.3f  %7.3f ", 1, "Supply Voltage    ", " V ", 24.8, 24.6), 1, "Supply Voltage", "V", 24.8f, 24.6f},
        {fmt(" %2d  %25s  %4s  %7.3f  %7.3f ", 1, "Supply Voltage   ", " V ", 25.0, 24.4), 1, "Supply Voltage", "V", 25, 24.4f},
        {fmt(" %2d  %25s  %4s  %7.3f  %7.3f ", 5, "Osc Frequency     ", "MHZ", 450.0, 430.0), 5, "Osc Frequency", "MHZ", 450, 430},
        // A blank unit leaves the description's last word where it is.
        {fmt(" %2d  %25s  %4s  %7.3f  %7.3f ", 3, "Gain Ratio", "", 2.0, 1.0), 3, "Gain Ratio", "", 2, 1},
        {fmt(" %2d  %25s  %4s  %7.3f  %7.3f ", 4, "Load Power", "mW/V", 1234.5, -200.0), 4, "Load Power", "mW/V", 1234.5f, -200},
        {fmt(" %2d  %25s  %4s  %7.3f  %7.3f ", 6, "Drift", "ppm/C", 5.0, -5.0), 6, "Drift", "ppm/C", 5, -5},
        {"2 Input Current mA 4.5 3", 2, "Input Current", "mA", 4.5f, 3},
    };
    for (const auto& c : cases) {
        // A fresh item for each case, so that a field left unset cannot pass with the value of the
        // case before.
        item_limit it;
        ASSERT_TRUE(parse_item_line(c.line, it)) << c.line;
        EXPECT_EQ(it.number, c.number) << c.line;
        EXPECT_EQ(it.desc, c.desc) << c.line;
        EXPECT_EQ(it.unit, c.unit) << c.line;
        EXPECT_EQ(it.his, c.his) << c.line;
        EXPECT_EQ(it.los, c.los) << c.line;
    }
    item_limit it;
    // One line for each way to fail: a number that is none, a limit that is a word, and a line
    // with neither description nor low limit. A limit written as nan is another matter:
    // parse_float takes it, and the reader later treats that limit as none.
    EXPECT_FALSE(parse_item_line("  x  Supply Voltage  V  24.800  24.600 ", it));
    EXPECT_FALSE(parse_item_line("  1  Supply Voltage  V  24.800  high ", it));
    EXPECT_FALSE(parse_item_line("  1  24.800", it));
}

TEST(parse_float, agrees_with_strtof_in_single_precision)
{
    // Several texts sit on an edge of float. 16777217 is 2^24 + 1, halfway between two floats, and
    // rounds to 16777216. 1e-50 underflows to zero, and 3.4028236e38 lies just past the point,
    // about 3.40282357e38, where rounding gives infinity. Out of range is still a successful
    // parse, with the value strtof gives.
    const char* texts[] = {"24.800", "24.600", "0.000", "-0.000", "4.450", "3.050", "440.125", "16777217.000",
                           "0.1", "1e-50", "3.4028236e38", "-1000.000", "nan", "-nan", "inf", "-inf", "+2.5",
                           "123456789012.345", "1234567890123.456", "-0.001", "7.000"};
    for (const char* t : texts) {
        float f = 0;
        ASSERT_TRUE(parse_float(t, f)) << t;
        float ref = std::strtof(t, nullptr);
        // A NaN is unequal even to itself, so it needs a check of its own.
        if (std::isnan(ref))
            EXPECT_TRUE(std::isnan(f)) << t;
        else
            EXPECT_EQ(f, ref) << t;
    }
    // Decimals as the station prints them, over every magnitude a value can have.
    std::mt19937_64 rng(3);
    // The fixed seed makes a failing text come up again on the next run.
    for (int i = 0; i < 200000; ++i) {
        int decimals = static_cast<int>(rng() % 7);
        // A fraction from 0 up to 1 in steps of 1e-8, scaled by 2^-10 up to 2^39, gives values
        // from zero to about 5.5e11. With 0 to 6 decimals, small ones also print as 0 or -0.000.
        double v = std::ldexp(static_cast<double>(rng() % 100000000) / 1e8, static_cast<int>(rng() % 50) - 10);
        std::string t = fmt("%.*f", decimals, i % 2 ? -v : v);
        float f = 0;
        ASSERT_TRUE(parse_float(t, f)) << t;
        // Stops at the first mismatch, so a broken parser does not print up to 200000 failures.
        ASSERT_EQ(f, std::strtof(t.c_str(), nullptr)) << t;
    }
    float f;
    // The whole text has to be a number, which is stricter than strtof: that would take 24.7 from
    // "24.7x" and 16 from "0x10". Texts such as "1x3.456" and "1.2.345" end like a proper
    // three-decimal value, so a check of the tail alone would let them through.
    for (const char* t : {"", "abc", "1.2.3", "24.7x", "-", "0x10", "--1", "1-", "1.2.345", "1x3.456", "12.3x5", "-1-2.000"})
        EXPECT_FALSE(parse_float(t, f)) << t;
}

// Each value of a record reads as parse_float reads its text alone, and the
// record keeps the text: the station's shape, read in one scan, beside every
// other shape, which goes the general way.
TEST(datafile_read, record_values_read_as_their_texts_alone)
{
    const std::vector<std::string> texts = {
        "24.700", "-0.000", "0.001", "-440.125", "123456789012.345", "-123456789012.345", "1234567890123.456",
        "1.2345", "+2.500", "7", ".500", "1e3", "nan", "-inf", "0.1", "440.12", "16777217.000", "00012.340"};
    // One item per text, because a record whose number of values differs from the number of items
    // is malformed.
    std::vector<item> items;
    for (std::size_t i = 0; i < texts.size(); ++i)
        items.push_back({static_cast<int>(i + 1), "Value             ", "V", 1e30f, -1e30f});
    // This prefix is 12 characters long: the line end, a blank, "d=", two blanks and six digits.
    // The substr(12) below relies on that to reuse the values behind another device number, so the
    // two must change together.
    std::string rec = "\n d=  000007";
    // Tabs and vertical tabs separate values just as blanks do.
    const char* blanks[] = {" ", "\t", "   ", " \v "};
    for (std::size_t i = 0; i < texts.size(); ++i)
        rec += blanks[i % 4] + texts[i];
    // The first record has blanks and a tab after its verdict, the second ends the file right at
    // OK. 65535 is accepted as a device number, whereas the bad case with 70000 is refused.
    std::string text = header(items, "PROD", "V") + rec + "  NG \t\n d= 65535 " + rec.substr(12) + " OK";
    collected c = read_text(text);
    EXPECT_TRUE(c.problems.empty()) << c.problems[0].message;
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].dnum, 7u);
    EXPECT_FALSE(c.records[0].ok);
    EXPECT_EQ(c.records[1].dnum, 65535u);
    EXPECT_TRUE(c.records[1].ok);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t i = 0; i < texts.size(); ++i) {
            float want = 0;
            ASSERT_TRUE(parse_float(texts[i], want)) << texts[i];
            float got = c.values[r][i];
            // Compares the bits, since == would take -0.000 for 0.000 and would fail on nan even
            // when both reads agree.
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << texts[i] << " read as " << got;
            // The text is kept as written: "+2.500" keeps its sign and "00012.340" its zeros.
            EXPECT_EQ(c.texts[r][i], texts[i]);
        }
}

struct bad_case {
    const char* name;
    std::string text;
    bool read;              // the file is read at all
    problem_kind kind;
    long line;
    std::size_t records;    // readable records
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the struct as raw bytes.
void PrintTo(const bad_case& c, std::ostream* os)
{
    *os << c.name;
}

class bad_input : public ::testing::TestWithParam<bad_case> {};

// Looks at the first problem alone, since some inputs lead to more. The record count shows that
// reading went on after the bad line.
TEST_P(bad_input, is_reported_with_its_line_and_skipped)
{
    const bad_case& c = GetParam();
    bool read = false;
    collected got = read_text(c.text, &read);
    EXPECT_EQ(read, c.read);
    ASSERT_FALSE(got.problems.empty());
    EXPECT_EQ(got.problems[0].kind, c.kind) << got.problems[0].message;
    EXPECT_EQ(got.problems[0].line, c.line) << got.problems[0].message;
    EXPECT_FALSE(got.problems[0].message.empty());
    EXPECT_EQ(got.records.size(), c.records);
}

const std::string head = with_line_ends(header(prod_table(), "PROD", "LINE1"), "\r\n");
const std::string good1 = with_line_ends(record(1, {24.7, 3.85, 8.2, 2.75, 440.125, 31.4}, true), "\r\n");
const std::string good2 = with_line_ends(record(2, {24.71, 4.62, 8.1, 2.8, 439.9, 30.2}, false), "\r\n");

INSTANTIATE_TEST_SUITE_P(
    cases, bad_input,
    ::testing::Values(
        bad_case{"garbage_line", head + good1 + "\r\n#$%& not a record" + good2, true, problem_kind::malformed, 14, 2},
        bad_case{"too_few_values", head + "\r\n d=     1   24.700    3.850    8.200     OK" + good2, true, problem_kind::malformed, 13, 1},
        bad_case{"too_many_values", head + "\r\n d=     1  1 2 3 4 5 6 7     OK" + good2, true, problem_kind::malformed, 13, 1},
        bad_case{"value_not_a_number", head + "\r\n d=     1  24.7 3.85 8.2 x.75 440 31     OK" + good2, true, problem_kind::malformed, 13, 1},
        bad_case{"device_number_too_big", head + "\r\n d= 70000  24.7 3.85 8.2 2.75 440 31     OK" + good2, true, problem_kind::malformed, 13, 1},
        bad_case{"device_number_missing", head + "\r\n d=" + good2, true, problem_kind::malformed, 13, 1},
        bad_case{"verdict_unknown", head + "\r\n d=     1  24.7 3.85 8.2 2.75 440 31     OX" + good2, true, problem_kind::malformed, 13, 1},
        bad_case{"cut_in_a_value", head + good1 + "\r\n d=     2   24.710    4.6", true, problem_kind::cut_short, 14, 1},
        bad_case{"cut_in_the_verdict", head + good1 + "\r\n d=     2   24.710    4.620    8.100    2.800  439.900   30.200     N", true, problem_kind::cut_short, 14, 1},
        bad_case{"cut_in_the_header", head.substr(0, 200), true, problem_kind::cut_short, 7, 0},
        bad_case{"cut_before_any_item", head.substr(0, 40), false, problem_kind::cut_short, 3, 0},
        bad_case{"no_header", good1 + good2, false, problem_kind::no_header, 2, 0},
        bad_case{"empty_file", "", false, problem_kind::no_header, 0, 0},
        bad_case{"binary_file", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), false, problem_kind::no_header, 1, 0},
        bad_case{"broken_item_line", head.substr(0, 124) + "  2   DC Voltage   V   eleven  6.000 \r\n\r\n" + good1, false, problem_kind::no_header, 6, 0},
        bad_case{"overlong_line", head + good1 + "\r\n" + std::string(100000, 'x') + good2, true, problem_kind::malformed, 14, 2},
        bad_case{"header_again_after_a_line_end", head + good1 + "\r\n" + head + good2, true, problem_kind::header_again, 14, 2},
        bad_case{"header_joined_to_a_verdict", head + good1 + head + good2, true, problem_kind::header_again, 13, 2}),
    [](const ::testing::TestParamInfo<bad_case>& i) { return std::string(i.param.name); });

TEST(line_reader, every_line_end_style_also_across_a_read_boundary)
{
    // The first read fills the buffer; the third line's end starts on its last byte.
    constexpr std::size_t buffer = 2 * line_reader::max_line;
    // At 131072 bytes the buffer has the smallest size the constructor accepts, so it is used as
    // given. For CR LF the third line has 31067 characters and its CR lands at offset 131071, the
    // last byte of the first read. The reader must then refill before it knows whether an LF
    // follows. No line reaches max_line, so none may be flagged too long.
    for (std::string eol : {"\r\n", "\r", "\n"}) {
        std::vector<std::string> lines = {std::string(50000, 'a'), std::string(50000, 'b'),
                                          std::string(buffer - 1 - 100000 - 2 * eol.size(), 'c')};
        // Every seventh line is empty, the first of them right after the buffer boundary. In the
        // CR style that puts two CRs side by side, which must count as two line ends.
        for (int i = 0; i < 200; ++i)
            lines.push_back(i % 7 ? "line " + std::to_string(i) : "");
        std::string text;
        for (const std::string& l : lines)
            text += l + eol;
        scratch_dir dir;
        std::string path = dir.write("f.dat", text);
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        line_reader in(fd, buffer);
        text_line l;
        std::uint64_t next = 0;
        std::vector<std::string> got;
        while (in.next(l)) {
            EXPECT_FALSE(l.too_long);
            EXPECT_TRUE(l.ended);
            // Each line has to start where the one before it ended, line end included. Together
            // with the last check against the text size, this shows that no byte is lost or
            // counted twice.
            EXPECT_EQ(l.start, next);
            next = l.next;
            // Copied at once, because the view points into the reader's buffer and the next call
            // may move its contents.
            got.emplace_back(l.text);
        }
        ::close(fd);
        EXPECT_EQ(got, lines) << "line end " << (eol == "\r" ? "CR" : eol == "\n" ? "LF" : "CR LF");
        EXPECT_EQ(next, text.size());
    }
}

// A directory is told as `missing`, the kind for what cannot be read, and not as `not_regular`.
TEST(datafile_read, a_directory_is_named_as_one)
{
    scratch_dir dir;
    collected c;
    EXPECT_FALSE(datafile_read(dir.file(""), c));
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.problems[0].kind, problem_kind::missing);
    EXPECT_NE(c.problems[0].message.find("is a directory"), std::string::npos) << c.problems[0].message;
}

TEST(datafile_read, missing_file_is_named_as_missing)
{
    collected c;
    EXPECT_FALSE(datafile_read("/nonexistent/dir/LINE9.dat", c));
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.problems[0].kind, problem_kind::missing);
    // The system's own error text has to reach the message.
    EXPECT_NE(c.problems[0].message.find("No such file"), std::string::npos);
}

TEST(datafile_read, records_after_a_further_header_use_its_limits)
{
    collected c = read_text(head + good1 + "\r\n" + with_line_ends(header(qc_table(), "QC", "LINE1"), "\r\n") + good2);
    ASSERT_EQ(c.headers.size(), 2u);
    EXPECT_EQ(c.headers[1].seq, 2);
    EXPECT_EQ(c.headers[1].test_mode, "QC");
    EXPECT_EQ(c.headers[1].items[1].his, 4.45f);
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[1].line, 14 + 12);
}

TEST(datafile_read, records_under_an_unreadable_further_header_are_skipped)
{
    std::string broken = "Test Item : M2 \r\nTest Mode : QC \r\n\r\n  1  this line is no item \r\n\r\n";
    collected c = read_text(head + good1 + "\r\n" + broken + good2 + good2 + "\r\n" + head + good2);
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[1].line, 22 + 12);
    std::vector<problem_kind> kinds;
    for (const auto& p : c.problems)
        kinds.push_back(p.kind);
    // Two records are skipped under the broken header, yet `malformed` comes once: the reader
    // tells the first and passes over the rest quietly until a readable header follows.
    std::vector<problem_kind> want = {problem_kind::header_again, problem_kind::bad_header, problem_kind::malformed,
                                      problem_kind::header_again};
    EXPECT_EQ(kinds, want);
}

TEST(datafile_read, hashes_are_those_of_the_file_prefix)
{
    std::string text = worked_example();
    scratch_dir dir;
    collected c;
    datafile_read_options opt;
    opt.hash = true;
    ASSERT_TRUE(datafile_read(dir.write("f.dat", text), c, opt));
    ASSERT_EQ(c.records.size(), 2u);
    // Hashes the prefix afresh in a single pass, as a reference for the running hash the reader
    // builds up buffer by buffer.
    auto prefix = [&](std::uint64_t n) { return prefix_hash_update(prefix_hash_start, text.data(), n); };
    EXPECT_EQ(c.headers[0].hash, prefix(c.headers[0].end));
    // The header ends where the line end in front of the first record begins, so that line end
    // belongs to neither the header's hash nor its range.
    EXPECT_EQ(c.headers[0].end, text.find("\r\n d="));
    EXPECT_EQ(c.records[0].hash, prefix(c.records[0].end));
    EXPECT_EQ(c.records[1].hash, prefix(text.size()));
}

} // namespace

namespace {

// Every call a reader makes on its sink, in order, as text.
struct transcript : datafile_sink {
    std::string s;
    void on_header(const datafile_header& h) override
    {
        s += "header " + std::to_string(h.line) + " " + std::to_string(h.seq) + " " + h.test_mode + " " +
             std::to_string(h.items.size()) + " " + std::to_string(h.end) + " " + std::to_string(h.complete) + "\n";
    }
    void on_record(const datafile_record& r) override
    {
        s += "record " + std::to_string(r.line) + " " + std::to_string(r.seq) + " " + std::to_string(r.start) + "-" +
             std::to_string(r.end) + " d=" + std::to_string(r.dnum) + (r.ok ? " OK" : " NG");
        // Nine significant digits are enough to tell any two different floats apart, so equal
        // transcripts mean equal values.
        for (std::size_t i = 0; i < r.values.size(); ++i)
            s += " " + std::string(r.texts[i]) + "=" + fmt("%.9g", static_cast<double>(r.values[i]));
        s += "\n";
    }
    void on_problem(const datafile_problem& p) override
    {
        s += "problem " + std::to_string(static_cast<int>(p.kind)) + " " + std::to_string(p.line) + " " + p.message + "\n";
    }
};

// Files of many records with the trouble of the cases above scattered among
// them, in each line-end style.
std::vector<std::pair<std::string, std::string>> parallel_cases()
{
    std::vector<std::pair<std::string, std::string>> out;
    // The seed is fixed so that the files are the same on every run.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> noise(-1, 1);
    // Writes n records with device numbers counting up from `from`. Those with i % 7 == 3, so the
    // 4th, the 11th and so on, are NG.
    auto records = [&](int n, int from) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += record(static_cast<unsigned>(from + i), {24.7 + 0.05 * noise(gen), 3.85 + noise(gen), 8.2, 2.75, 440.1, 31.4},
                        i % 7 != 3);
        return s;
    };
    std::string h = header(prod_table(), "PROD", "PAR");
    for (const char* eol : {"\r\n", "\n", "\r"}) {
        std::string e = eol == std::string("\r\n") ? "crlf" : eol == std::string("\n") ? "lf" : "cr";
        out.push_back({"clean_" + e, with_line_ends(h + records(300, 1), eol)});
        // The device numbers run on across the bad lines, from 1 to 260. The overlong line of
        // 70000 characters is longer than any chunk the test uses, so chunks begin and end inside
        // it, and the file closes in the middle of a value.
        out.push_back({"trouble_" + e,
                       with_line_ends(h + records(80, 1) + "\n#$%& not a record" + records(50, 81) +
                                          "\n d=     1   24.700    3.850    8.200     OK" + records(40, 131) + "\n" +
                                          std::string(70000, 'x') + records(60, 171) +
                                          "\n d= 70000  24.7 3.85 8.2 2.75 440 31     OK" + records(30, 231) +
                                          "\n d=     2   24.710    4.6",
                                      eol)});
        out.push_back({"further_header_" + e,
                       with_line_ends(h + records(150, 1) + "\n" + header(qc_table(), "QC", "PAR") + records(100, 1), eol)});
        // Here the further header begins right behind a verdict, with no line end before it, so a
        // search at line starts alone would miss it.
        out.push_back({"header_joined_" + e, with_line_ends(h + records(150, 1) + h + records(100, 1), eol)});
    }
    // Only the name and the text of this case are used; the expectations in it play no part here.
    for (const bad_case& c : {bad_case{"short", head + good1 + good2, true, problem_kind::malformed, 0, 0}})
        out.push_back({c.name, c.text});
    return out;
}

TEST(datafile_read_parallel, makes_the_same_calls_as_the_plain_read)
{
    scratch_dir dir;
    for (const auto& [name, text] : parallel_cases()) {
        std::string path = dir.write(name + ".dat", text);
        transcript one;
        bool read_one = datafile_read(path, one);
        // Guards against two empty transcripts passing as equal.
        ASSERT_GT(one.s.size(), 100u) << name;
        for (unsigned threads : {2u, 5u}) {
            // 150 bytes hold about two record lines, so most chunk borders fall inside a line;
            // 4000 bytes hold several dozen.
            for (std::uint64_t chunk : {150u, 4000u}) {
                SCOPED_TRACE(name + ", " + std::to_string(threads) + " threads, chunks of " + std::to_string(chunk));
                transcript par;
                EXPECT_EQ(datafile_read_parallel(path, par, threads, chunk), read_one);
                EXPECT_EQ(par.s, one.s);
            }
        }
    }
    // Missing files and directories are told as the plain read tells them.
    for (const std::string& path : {dir.file("missing.dat"), dir.file("")}) {
        transcript one, par;
        EXPECT_EQ(datafile_read_parallel(path, par, 4, 64), datafile_read(path, one));
        EXPECT_EQ(par.s, one.s);
    }
}

// A sink that cuts its file short at the first record, as a station's file
// overwritten while a report reads it.
struct truncating : collected {
    std::string path;
    void on_record(const datafile_record& r) override
    {
        // The base class stores the record further down, so `records` is empty on the first call
        // alone and the file is cut once.
        if (records.empty()) {
            EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(r.end + 100)), 0);
        }
        collected::on_record(r);
    }
};

TEST(datafile_read, a_file_that_shrinks_while_read_is_told_and_one_that_grows_is_read_as_at_open)
{
    scratch_dir dir;
    std::string body;
    // Larger than the reader's buffer of 1 MiB, which holds what it read.
    for (unsigned d = 1; d <= 30000; ++d)
        body += with_line_ends(record(d, {24.7, 3.85, 8.2, 2.75, 440.125, 31.4}, true), "\r\n");
    // The body comes to about 2 MB, so at least one more read must follow after the cut, and it
    // meets the end of the file before the size seen at open.
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        truncating c;
        c.path = dir.write("cut.dat", head + body);
        EXPECT_TRUE(datafile_read_parallel(c.path, c, threads, 8192));
        ASSERT_FALSE(c.problems.empty());
        // The last problem is checked, since a line broken by the cut may be told before it.
        EXPECT_EQ(c.problems.back().kind, problem_kind::changed);
        EXPECT_NE(c.problems.back().message.find("shrank while it was read"), std::string::npos);
        EXPECT_LT(c.records.size(), 30000u);
    }
    // Appended to while read: what was there at open, and nothing said.
    struct appending : collected {
        std::string path;
        void on_record(const datafile_record& r) override
        {
            if (records.empty()) {
                int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                // A valid record with six values, so that reading it by mistake would show as
                // record 30001 and not as a problem.
                std::string more = with_line_ends(record(9, {1, 2, 3, 4, 5, 6}, true), "\r\n");
                EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
                ::close(fd);
            }
            collected::on_record(r);
        }
    } a;
    a.path = dir.write("grow.dat", head + body);
    EXPECT_TRUE(datafile_read_parallel(a.path, a, 4, 8192));
    EXPECT_TRUE(a.problems.empty()) << a.problems[0].message;
    EXPECT_EQ(a.records.size(), 30000u);
}

TEST(datafile_read, fifos_and_devices_are_refused_without_waiting)
{
    scratch_dir dir;
    std::string fifo = dir.file("pipe.dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here;
    // /dev/zero would supply bytes without end. A reader that waited on either would hang the
    // test.
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        for (unsigned threads : {1u, 4u}) {
            collected c;
            EXPECT_FALSE(datafile_read_parallel(path, c, threads));
            ASSERT_EQ(c.problems.size(), 1u);
            EXPECT_EQ(c.problems[0].kind, problem_kind::not_regular);
            EXPECT_NE(c.problems[0].message.find("not a regular file"), std::string::npos);
        }
    }
}

TEST(datafile_read, a_limit_that_is_no_number_is_taken_as_none)
{
    std::string text = head + good1;
    std::size_t at = text.find(" 11.000 ");
    ASSERT_NE(at, std::string::npos);
    // Both strings are eight characters long, so the columns and offsets after the limit stay as
    // they were.
    text.replace(at, 8, "    nan ");
    collected c = read_text(text);
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.problems[0].kind, problem_kind::no_limit);
    EXPECT_EQ(c.problems[0].message, "item 3's high limit is not a number; taken as none");
    ASSERT_EQ(c.headers.size(), 1u);
    // An absent high limit is kept as positive infinity, which no finite value exceeds. The low
    // limit of the same item stays in force.
    EXPECT_EQ(c.headers[0].items[2].his, HUGE_VALF);
    EXPECT_EQ(c.headers[0].items[2].los, 6.0f);
    EXPECT_EQ(c.records.size(), 1u);
}

TEST(ends_as_datafile, a_log_that_began_with_a_data_file_is_none)
{
    scratch_dir dir;
    EXPECT_TRUE(ends_as_datafile(dir.write("a.dat", head + good1 + good2)));
    EXPECT_TRUE(ends_as_datafile(dir.write("h.dat", head)));
    // Bad text in the middle does not matter, because the last line that is not empty is a record.
    EXPECT_TRUE(ends_as_datafile(dir.write("m.dat", head + good1 + "\r\n#$%& not a record" + good2)));
    // Starts as a data file and even holds a good record, but its last line is neither a record
    // nor part of a header.
    EXPECT_FALSE(ends_as_datafile(dir.write("log", head + good1 + "\nm2-report: 1 file, 1 records\n  1 x 2 3\n")));
    EXPECT_FALSE(ends_as_datafile(dir.file("missing")));
}

} // namespace
