// Settings: a missing, an unreadable and a malformed file, case and blanks,
// numbers that are not numbers, lists with empty entries, and the check of
// the file against the keys the layers declare.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

// Writes the text to a fresh file and returns its path; the caller removes the file. mkstemp fills
// in the X's in place, so the name has to be a writable array. The temporary stream is destroyed
// at the end of its statement, so the text is flushed and closed before a test loads the path.
std::string write_file(const std::string& text)
{
    char path[] = "/tmp/m2-settings-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << text;
    return path;
}

// A value is set first so that the load can be seen to drop it: a missing file succeeds, yet
// clock/scale is gone afterwards and the fallback "1" is returned.
TEST(Settings, MissingFileMeansDefaults)
{
    std::string error;
    settings_set("clock", "scale", "0");
    EXPECT_TRUE(settings_load("/nonexistent/PLATFORM.INI", error));
    EXPECT_FALSE(settings_has("clock", "scale"));
    EXPECT_EQ(settings_text("clock", "scale", "1"), "1");
}

// A directory opens the gap between "missing" and "unreadable" whoever runs the test; a file
// without read permission would still be readable by root.
TEST(Settings, FileThatExistsButCannotBeReadIsRefused)
{
    char dir[] = "/tmp/m2-settings-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string error;
    EXPECT_FALSE(settings_load(dir, error)) << "a folder in the file's place is no missing file";
    EXPECT_NE(error.find(dir), std::string::npos) << error;
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    rmdir(dir);
}

// The lookups use another case than the file on purpose. The fallback of 1 differs from the stored
// 0.5, so a key that was not found could not pass as a match.
TEST(Settings, SectionsAndKeysIgnoreCaseAndValuesAreTrimmed)
{
    const auto path = write_file("[Clock]\nScale = 0.5 \n; comment\n[bench]\nitem1 = 24.7, 24.8 ,24.9\n");
    std::string error;
    ASSERT_TRUE(settings_load(path, error)) << error;
    double scale = 0;
    EXPECT_TRUE(settings_number("clock", "SCALE", 1, scale, error));
    EXPECT_DOUBLE_EQ(scale, 0.5);
    std::vector<std::string> items;
    EXPECT_TRUE(settings_list("BENCH", "item1", items, error)) << error;
    EXPECT_EQ(items, (std::vector<std::string>{"24.7", "24.8", "24.9"}));
    std::remove(path.c_str());
}

TEST(Settings, BadLineIsRefusedWithItsLineNumber)
{
    const auto path = write_file("[clock]\nscale = 1\nthis is not a setting\n");
    std::string error;
    EXPECT_FALSE(settings_load(path, error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    std::remove(path.c_str());
}

// Covers trailing text ("2x"), plain words and a value too large for a double ("1e999"). In each
// refused case the output is the fallback 1 and the message names the key.
TEST(Settings, NumberThatIsNotANumberKeepsTheFallback)
{
    settings_clear();
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {{"0", true, 0}, {"1e-1", true, 0.1}, {"fast", false, 1}, {"2x", false, 1}, {"1e999", false, 1}};
    for (const auto& c : cases) {
        settings_set("clock", "scale", c.text);
        // Neither a fallback nor an expected result, so a call that returned without writing its
        // output would be noticed.
        double value = -1;
        std::string error;
        EXPECT_EQ(settings_number("clock", "scale", 1, value, error), c.ok) << c.text;
        EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        if (!c.ok) {
            EXPECT_NE(error.find("scale"), std::string::npos);
        }
    }
    settings_clear();
}

// A dropped entry would shift every later reading by one cycle.
TEST(Settings, ListWithAnEmptyEntryIsRefused)
{
    struct Case {
        const char* text;
        const char* entry; // the entry named as empty; nullptr: accepted
    } cases[] = {{"1, 2", nullptr}, {"", nullptr},      {"1,,2", "entry 2"}, {"1, ,2", "entry 2"},
                 {",1", "entry 1"}, {"1,", "entry 2"}, {"1,2,", "entry 3"}};
    for (const auto& c : cases) {
        settings_clear();
        settings_set("bench", "item1", c.text);
        // Starts filled so that a refusal has to empty it; a caller that ignores the result then
        // finds no stale entries.
        std::vector<std::string> items{"earlier"};
        std::string error;
        EXPECT_EQ(settings_list("bench", "item1", items, error), c.entry == nullptr) << c.text;
        if (c.entry) {
            EXPECT_TRUE(items.empty()) << c.text;
            // The message quotes the whole setting as well as the position, which counts from 1:
            // "1,2," ends in a comma, so its third entry is the empty one.
            EXPECT_NE(error.find(std::string("[bench] item1 = ") + c.text), std::string::npos) << error;
            EXPECT_NE(error.find(std::string(c.entry) + " is empty"), std::string::npos) << error;
        }
    }
    settings_clear();
}

// The order matters to the tests below: the "known:" lists in the messages name sections and keys
// in this order.
const std::vector<settings_section> declared = {{"clock", {"scale"}}, {"bench", {"item1", "silent"}}};

// All of these files load; it is settings_check that refuses them. Names match whatever their
// case, but the message keeps the file's own spelling, as with [Trace].
TEST(SettingsCheck, MisspeltSectionOrKeyIsRefusedByName)
{
    struct Case {
        const char* file;
        const char* named; // what the message must name; nullptr: accepted
    } cases[] = {
        {"[clock]\nscale = 0\n[bench]\nitem1 = 1\nsilent = dmm\n", nullptr},
        {"[CLOCK]\nScale = 0\n[Bench]\nSILENT = dmm\n", nullptr},
        {"", nullptr},
        {"[clock]\nscael = 0\n", "[clock] scael: unknown key (known: scale)"},
        {"[bench]\nsilnet = dmm\n", "[bench] silnet: unknown key (known: item1, silent)"},
        {"[bench]\nitem7 = 1\n", "[bench] item7: unknown key"},
        {"[bnech]\nitem1 = 1\n", "unknown section [bnech] (known: clock, bench)"},
        {"[clock]\nscale = 0\n[Trace]\nfile = t.txt\n", "unknown section [Trace]"},
        {"scale = 0\n[clock]\n", "scale outside a section"},
    };
    for (const auto& c : cases) {
        const auto path = write_file(c.file);
        std::string error;
        ASSERT_TRUE(settings_load(path, error)) << error;
        EXPECT_EQ(settings_check(declared, settings_others::refused, error), c.named == nullptr) << c.file;
        if (c.named) {
            // settings_check is given no path, so the message can name the file only because the
            // load before it recorded the path.
            EXPECT_NE(error.find(path), std::string::npos) << error;
            EXPECT_NE(error.find(c.named), std::string::npos) << error;
        }
        std::remove(path.c_str());
    }
    settings_clear();
}

// m2-bench reads [bench] from what may be the station's whole PLATFORM.INI.
TEST(SettingsCheck, SectionsLeftToOthersAreNotChecked)
{
    const auto path = write_file("[ports]\nbackend = sim\n[bench]\nitem1 = 1\n");
    std::string error;
    ASSERT_TRUE(settings_load(path, error)) << error;
    const std::vector<settings_section> bench_only = {{"bench", {"item1"}}};
    // The same loaded file is checked both ways: [ports] passes when undeclared sections are left
    // to others and fails when they are refused.
    EXPECT_TRUE(settings_check(bench_only, settings_others::left_to_others, error)) << error;
    EXPECT_FALSE(settings_check(bench_only, settings_others::refused, error));
    EXPECT_NE(error.find("unknown section [ports]"), std::string::npos) << error;

    // Leaving other sections alone does not loosen the declared one: an unknown key in [bench] is
    // still refused, also when it was set under a differently cased section name.
    settings_set("Bench", "Silnet", "dmm");
    EXPECT_FALSE(settings_check(bench_only, settings_others::left_to_others, error));
    EXPECT_NE(error.find("[bench] Silnet: unknown key"), std::string::npos) << error;
    std::remove(path.c_str());
    settings_clear();
}

} // namespace
