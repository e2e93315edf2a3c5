// What the data-file tests share: a fresh working directory with a data
// folder per test, the headless console, the station state of a production
// run on an M2, the example file the station writes for that run, and a way
// to give up root for the permission faults.
#pragma once

#include "console/headless.h"
#include "console/start.h"
#include "lib/datafile.h"
#include "lib/records.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The production limit table as the product program loads it.
inline const testdata production_table[TEST_ITEMS] = {
    {1, "Supply Voltage    ", " V ", 0, 24.8f, 24.6f, "", 1, 0},
    {2, "Input Current     ", "mA", 0, 4.5f, 3, "", 1000, -0.11f},
    {3, "DC Voltage        ", " V ", 0, 11, 6, "", 1, -0.35f},
    {4, "DC Voltage        ", " V ", 0, 3.3f, 2.3f, "", 1, -0.2f},
    {5, "Osc Frequency     ", "MHZ", 0, 450, 430, "", 1e-06f, 2.6f},
    {6, "Signal            ", "mV", 0, 50, 20, "", 1000, 6.45f},
};

// Lines of the file of a production run saved as LINE1 with two devices, the
// second failing item 2; joined with CR LF, 555 bytes.
inline const char* const example_header_lines[] = {
    "Test Item : M2 ",
    "Test Mode : PROD ",
    "Data file : data\\LINE1.dat ",
    "",
    "  1         Supply Voltage        V    24.800   24.600 ",
    "  2         Input Current         mA    4.500    3.000 ",
    "  3         DC Voltage            V    11.000    6.000 ",
    "  4         DC Voltage            V     3.300    2.300 ",
    "  5         Osc Frequency        MHZ  450.000  430.000 ",
    "  6         Signal                mV   50.000   20.000 ",
    "",
};
inline const char* const example_record_1 = " d=     1   24.700    3.850    8.200    2.750  440.125   31.400     OK";
inline const char* const example_record_2 = " d=     2   24.710    4.620    8.100    2.800  439.900   30.200     NG";

// The header alone: every line with its CR LF.
inline std::string example_header()
{
    std::string text;
    for (const char* line : example_header_lines)
        text += std::string(line) + "\r\n";
    return text;
}

inline std::string example_file()
{
    return example_header() + "\r\n" + example_record_1 + "\r\n" + example_record_2;
}

inline std::vector<std::string> screen_rows()
{
    std::vector<std::string> rows;
    for (int y = 1; y <= SCREEN_ROWS; ++y)
        rows.push_back(screen_text(1, SCREEN_COLS, y));
    return rows;
}

// The operator at the station (the console's scripted operator), and the
// screen of the moment the station last waited for a key.
inline std::vector<std::string> seen_at_wait;

inline void operator_start(std::initializer_list<uint16_t> keys)
{
    console_start_headless();
    seen_at_wait.clear();
    console_script_on_wait([] { seen_at_wait = screen_rows(); });
    for (uint16_t key : keys)
        console_script_press(key);
}

inline void operator_stop() { console_start_headless(); }

// Root passes every permission check; the tests of read-only files and
// directories run their part as nobody.
class unprivileged {
public:
    unprivileged()
    {
        if (geteuid() != 0)
            return;
        lowered_ = true;
        if (setegid(65534) != 0 || seteuid(65534) != 0)
            ADD_FAILURE() << "cannot become nobody: " << std::strerror(errno);
    }
    ~unprivileged()
    {
        if (!lowered_)
            return;
        if (seteuid(0) != 0 || setegid(0) != 0)
            ADD_FAILURE() << "cannot become root again: " << std::strerror(errno);
        // A change of user makes the process undumpable, which would keep the
        // leak checker from inspecting it at exit.
        prctl(PR_SET_DUMPABLE, 1);
    }
    unprivileged(const unprivileged&) = delete;
    unprivileged& operator=(const unprivileged&) = delete;

private:
    bool lowered_ = false;
};

class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_dir_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "m2-datafile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
        ASSERT_EQ(mkdir("data", 0777), 0);

        clock_set_scale(0);
        // A run that saves nothing: no header an earlier test failed to write
        // is owed any more.
        console_start_headless();
        console_push_text("n");
        init_data_file();
        console_reset();
        console_start_headless();

        ts = {};
        std::strcpy(ts.stestitem, "M2");
        std::strcpy(ts.stestmode, "PROD");
        ts.itestitem = DEVICE_M2;
        ts.itestmode = MODE_PROD;
        ts.tnum = TEST_ITEMS;
        for (int i = 0; i < TEST_ITEMS; ++i)
            td[i] = production_table[i];
        fp = nullptr;
    }

    void TearDown() override
    {
        EXPECT_EQ(fp, nullptr) << "the data file stream stays open";
        std::filesystem::current_path(old_dir_);
        std::error_code ignored;
        std::filesystem::permissions(dir_ / "data", std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }

    // Saving to data\NAME.dat as the dialog would leave it.
    static void choose_file(const char* name)
    {
        ts.savemode = 1;
        std::snprintf(ts.datafile, sizeof ts.datafile, "data\\%s.dat", name);
    }

    static void put_file(const char* name, const std::string& bytes)
    {
        std::ofstream(std::string("data/") + name + ".dat", std::ios::binary) << bytes;
    }

    static std::string file_bytes(const char* name)
    {
        std::ifstream in(std::string("data/") + name + ".dat", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    static bool file_exists(const char* name)
    {
        return std::filesystem::exists(std::string("data/") + name + ".dat");
    }

    static int data_file_count()
    {
        int count = 0;
        for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("data"))
            ++count;
        return count;
    }

    // Sets the example's calibrated values of one device and appends its record.
    static void save_device(uint16_t dnum, const float (&values)[TEST_ITEMS], uint16_t result)
    {
        for (int i = 0; i < TEST_ITEMS; ++i)
            td[i].data = values[i];
        ts.dnum = dnum;
        ts.result = result;
        save_test_data(td);
    }

    static bool screen_shows(const std::string& text)
    {
        for (int y = 1; y <= SCREEN_ROWS; ++y)
            if (screen_text(1, SCREEN_COLS, y).find(text) != std::string::npos)
                return true;
        return false;
    }

    static int screen_count(const std::string& text)
    {
        int count = 0;
        for (int y = 1; y <= SCREEN_ROWS; ++y) {
            std::string row = screen_text(1, SCREEN_COLS, y);
            for (auto at = row.find(text); at != std::string::npos; at = row.find(text, at + 1))
                ++count;
        }
        return count;
    }

    std::filesystem::path old_dir_;
    std::filesystem::path dir_;
};

inline const float example_device_1[TEST_ITEMS] = {24.7f, 3.85f, 8.2f, 2.75f, 440.125f, 31.4f};
inline const float example_device_2[TEST_ITEMS] = {24.71f, 4.62f, 8.1f, 2.8f, 439.9f, 30.2f};
