// Settings: a missing, an unreadable and a malformed file, case and blanks,
// numbers that are not numbers.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

std::string write_file(const std::string& text)
{
    char path[] = "/tmp/m2-settings-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << text;
    return path;
}

TEST(Settings, MissingFileMeansDefaults)
{
    std::string error;
    settings_set("clock", "scale", "0");
    EXPECT_TRUE(settings_load("/nonexistent/PLATFORM.INI", error));
    EXPECT_FALSE(settings_has("clock", "scale"));
    EXPECT_EQ(settings_text("clock", "scale", "1"), "1");
}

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

TEST(Settings, SectionsAndKeysIgnoreCaseAndValuesAreTrimmed)
{
    const auto path = write_file("[Clock]\nScale = 0.5 \n; comment\n[bench]\nitem1 = 24.7, 24.8 ,,24.9\n");
    std::string error;
    ASSERT_TRUE(settings_load(path, error)) << error;
    double scale = 0;
    EXPECT_TRUE(settings_number("clock", "SCALE", 1, scale, error));
    EXPECT_DOUBLE_EQ(scale, 0.5);
    EXPECT_EQ(settings_list("BENCH", "item1"), (std::vector<std::string>{"24.7", "24.8", "24.9"}));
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

} // namespace
