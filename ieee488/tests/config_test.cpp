// IEEE488.INI: what each key does, which section wins, what is refused, and
// ieee488_start reading the file of the current directory.
#include "ieee488/start.h"

#include "bench/bench.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes a fresh directory for one test; the test has to empty it before rmdir, which removes only
// empty directories. The path is a local array because mkdtemp writes the chosen name over the
// X's. A failure is reported with EXPECT, as gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::string temp_dir()
{
    char path[] = "/tmp/m2-ieee488-XXXXXX";
    const char* dir = mkdtemp(path);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "";
}

TEST(Ieee488Config, KeysSectionsAndDefaults)
{
    struct Expected {
        std::string board, address;
        unsigned io;
        int forceaddr;
        // Milliseconds, while the file gives seconds: TIMEOUT = 0.5 becomes 500.
        double timeout_ms;
        std::map<int, std::string> resources, identities;
    };
    // Each row is a whole file with the complete configuration expected from it. [GPIB0] wins over
    // [CONFIG] key by key, not as a section: in the resource row its resource5 replaces RESOURCE5,
    // while RESOURCE2 and IDN22 still come from [CONFIG]. Rows with [GPIB1] alone must yield the
    // defaults.
    struct Case {
        const char* text;
        Expected expected;
    } cases[] = {
        {"", {"sim", "", 0, 0, 10000, {}, {}}},
        {"[GPIB0]\nBOARD = vxi11\nADDRESS = 192.168.1.9\nTIMEOUT = 3\n", {"vxi11", "192.168.1.9", 0, 0, 3000, {}, {}}},
        {"[CONFIG]\nTIMEOUT = 20\n[GPIB0]\nTIMEOUT = 0.5\n", {"sim", "", 0, 0, 500, {}, {}}},
        {"[config]\ntimeout = 2.5\n", {"sim", "", 0, 0, 2500, {}, {}}},
        {"[GPIB0]\nIO = 0x2B8\nFORCEADDR = 21\n", {"sim", "", 0x2B8, 21, 10000, {}, {}}},
        {"[GPIB0]\nIO = 696\nFORCEADDR = 0\n", {"sim", "", 696, 0, 10000, {}, {}}},
        {"; board 1 is not driven\n[GPIB1]\nBOARD = prologix\nTIMEOUT = 1\n", {"sim", "", 0, 0, 10000, {}, {}}},
        {"[GPIB0]\nBOARD = prologix\nADDRESS = /dev/ttyUSB0\n", {"prologix", "/dev/ttyUSB0", 0, 0, 10000, {}, {}}},
        {"[CONFIG]\nRESOURCE5 = TCPIP::10.0.0.5::INSTR\nRESOURCE2 = GPIB::2\nIDN22 = *34401A*\n"
         "[GPIB0]\nresource5 = GPIB0::7::INSTR\nRESOURCE22 = TCPIP0::10.0.0.22::5025::SOCKET\nIDN30 = M2*\n",
         {"sim", "", 0, 0, 10000, {{2, "GPIB::2"}, {5, "GPIB0::7::INSTR"}, {22, "TCPIP0::10.0.0.22::5025::SOCKET"}},
          {{22, "*34401A*"}, {30, "M2*"}}}},
        {"[GPIB1]\nRESOURCE5 = GPIB::5\n", {"sim", "", 0, 0, 10000, {}, {}}},
    };
    const std::string dir = temp_dir();
    for (const auto& c : cases) {
        const std::string path = dir + "/IEEE488.INI";
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the reader opens the file.
        std::ofstream(path) << c.text;
        // A new object for each row, so that a value left by one row cannot satisfy the next.
        board_config config;
        std::string error;
        ASSERT_TRUE(ieee488_read_config(path, config, error)) << c.text << error;
        EXPECT_EQ(config.board, c.expected.board) << c.text;
        EXPECT_EQ(config.address, c.expected.address) << c.text;
        EXPECT_EQ(config.io, c.expected.io) << c.text;
        EXPECT_EQ(config.forceaddr, c.expected.forceaddr) << c.text;
        EXPECT_DOUBLE_EQ(config.timeout_ms, c.expected.timeout_ms) << c.text;
        EXPECT_EQ(config.resources, c.expected.resources) << c.text;
        EXPECT_EQ(config.identities, c.expected.identities) << c.text;
        std::remove(path.c_str());
    }
    board_config config;
    std::string error;
    // The preceding loop removed its file and this name was not created, so the reader meets a
    // path that does not exist.
    EXPECT_TRUE(ieee488_read_config(dir + "/none.ini", config, error)) << "a missing file is the defaults";
    EXPECT_TRUE(config.watchdog.empty()) << "no supply watchdog unless one is named";
    std::ofstream(dir + "/IEEE488.INI") << "[GPIB0]\nWATCHDOG = 5  OUTP:PROT:WDOG:DEL 600;:OUTP:PROT:WDOG ON\n";
    ASSERT_TRUE(ieee488_read_config(dir + "/IEEE488.INI", config, error)) << error;
    // The value splits at the first blanks into the address 5 and the commands. The rest stays
    // whole, its semicolon included, although a semicolon at the start of a line makes a comment.
    EXPECT_EQ(config.watchdog_address, 5);
    EXPECT_EQ(config.watchdog, "OUTP:PROT:WDOG:DEL 600;:OUTP:PROT:WDOG ON");
    // The name must be free again, because the directory made below takes the same one.
    std::remove((dir + "/IEEE488.INI").c_str());
    // Clears the watchdog values just read; the check after it shows that sim is the default of
    // board_config itself, with no reader involved.
    config = board_config{};
    EXPECT_EQ(config.board, "sim");
    // A file that is there but cannot be read must not pass for a missing
    // one: the station would drive the simulated bench instead.
    const std::string folder = dir + "/IEEE488.INI";
    // A directory stands in for the unreadable file because reading one fails for root as well,
    // whom file permissions would not stop.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_FALSE(ieee488_read_config(folder, config, error));
    EXPECT_NE(error.find(folder + ": cannot read"), std::string::npos) << error;
    rmdir(folder.c_str());
    rmdir(dir.c_str());
}

TEST(Ieee488Config, BadFilesAreRefusedWithTheKeyAndValue)
{
    struct Case {
        const char* text;
        // A part of the expected message, not all of it. Several rows sit just past a limit: 31 is
        // one above the highest address 30, and 0x10000 one above 0xFFFF. The [GPIB2] and [GPIB3]
        // rows show that sections which are not driven are checked too.
        const char* message;
    } cases[] = {
        {"[GPIB0]\nTIMEOUT = 0\n", "[GPIB0] TIMEOUT = 0: not a timeout in seconds"},
        {"[GPIB0]\nTIMEOUT = ten\n", "TIMEOUT = ten: not a timeout"},
        {"[CONFIG]\nTIMEOUT = 4000\n", "[CONFIG] TIMEOUT = 4000"},
        {"[GPIB0]\nFORCEADDR = 31\n", "FORCEADDR = 31: not a primary address (0..30"},
        {"[GPIB0]\nFORCEADDR = -1\n", "FORCEADDR = -1"},
        {"[GPIB0]\nIO = 0x10000\n", "IO = 0x10000: not an I/O address"},
        {"[GPIB3]\nIO = port\n", "[GPIB3] IO = port"},
        {"[GPIB0]\nBOARD =\n", "BOARD = : needs a board name"},
        {"[GPIB0]\nTIMOUT = 3\n", "[GPIB0] TIMOUT: unknown key"},
        {"[GPIB4]\nTIMEOUT = 3\n", "unknown section [GPIB4]"},
        {"[GPIB0]\nTIMEOUT 3\n", "line 2: not a setting"},
        {"[GPIB0]\nWATCHDOG = 5\n", "WATCHDOG = 5: not a primary address (0..30) and the commands"},
        {"[GPIB0]\nWATCHDOG = 31 OUTP:PROT:WDOG ON\n", "WATCHDOG = 31 OUTP:PROT:WDOG ON: not a primary"},
        {"[GPIB0]\nWATCHDOG = OUTP:PROT:WDOG ON\n", "WATCHDOG = OUTP:PROT:WDOG ON: not a primary"},
        {"[GPIB0]\nRESOURCE31 = GPIB::5\n", "[GPIB0] RESOURCE31: unknown key"},
        {"[GPIB0]\nRESOURCE05 = GPIB::5\n", "[GPIB0] RESOURCE05: unknown key"},
        {"[GPIB0]\nIDN = M2*\n", "[GPIB0] IDN: unknown key"},
        {"[GPIB0]\nRESOURCE5 = TCPIP::host::SOCKET\n",
         "[GPIB0] RESOURCE5 = TCPIP::host::SOCKET: \"TCPIP::host::SOCKET\": not TCPIP::host::port::SOCKET"},
        {"[GPIB2]\nRESOURCE5 = GPIB::31\n", "[GPIB2] RESOURCE5 = GPIB::31"},
        {"[GPIB0]\nIDN5 =\n", "IDN5 = : needs a pattern"},
    };
    const std::string dir = temp_dir();
    const std::string path = dir + "/IEEE488.INI";
    for (const auto& c : cases) {
        std::ofstream(path) << c.text;
        board_config config;
        // A marker that is neither the default 10000 nor a value from the table, so it survives
        // only if the reader leaves config alone on failure.
        config.timeout_ms = 1234;
        std::string error;
        EXPECT_FALSE(ieee488_read_config(path, config, error)) << c.text;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_DOUBLE_EQ(config.timeout_ms, 1234) << "a bad file changes nothing";
    }
    // Opening the stream truncates the file, so all rows share one and it is removed once, after
    // the loop.
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

// ieee488_start reads IEEE488.INI from the current directory.
class Ieee488Start : public testing::Test {
protected:
    void SetUp() override
    {
        // Settings are shared by the whole process; clearing them keeps an earlier test's values
        // away from the bench that the sim board attaches to.
        settings_clear();
        // Must come before chdir, as TearDown returns to the directory saved here.
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        dir = temp_dir();
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        ieee488_stop();
        // The relative name works only while the temporary directory is still current, so the file
        // goes first, then the directory is left, then removed.
        std::remove("IEEE488.INI");
        EXPECT_EQ(chdir(previous), 0);
        rmdir(dir.c_str());
    }
    char previous[4096];
    std::string dir;
};

TEST_F(Ieee488Start, WithoutAFileTheSimulatedBenchIsOpened)
{
    std::string error;
    ASSERT_TRUE(ieee488_start(error)) << error;
    EXPECT_TRUE(ieee488_board_is_simulated());
    // The second start runs with the first board still open, so it also covers replacing an open
    // board.
    std::ofstream("IEEE488.INI") << "[GPIB0]\nBOARD = Sim\n";
    ASSERT_TRUE(ieee488_start(error)) << "board names in either case: " << error;
}

TEST_F(Ieee488Start, UnknownBoardOrBadFileIsAClearError)
{
    struct Case {
        const char* text;
        // The name in the message has no directory in front, since ieee488_start opens the file
        // relative to the current one.
        const char* message;
    } cases[] = {
        {"[GPIB0]\nBOARD = nosuch\n", "IEEE488.INI BOARD = nosuch: unknown board (known: sim"},
        {"[GPIB0]\nTIMEOUT = -3\n", "IEEE488.INI [GPIB0] TIMEOUT = -3"},
    };
    for (const auto& c : cases) {
        std::ofstream("IEEE488.INI") << c.text;
        std::string error;
        EXPECT_FALSE(ieee488_start(error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST_F(Ieee488Start, BenchSettingsErrorFailsTheSimBoard)
{
    // Closing the sim board leaves the bench running, so one from an earlier test is stopped here
    // before the bad setting is made.
    bench_stop();
    settings_set("bench", "item1", "abc");
    std::string error;
    // No IEEE488.INI exists here, so the defaults choose sim; the error comes from bench_attach
    // through the board's open.
    EXPECT_FALSE(ieee488_start(error));
    EXPECT_NE(error.find("[bench] item1"), std::string::npos) << error;
    // TearDown does not clear the settings, so the bad item is taken out here, before tests
    // outside this fixture can meet it.
    settings_clear();
}

} // namespace
