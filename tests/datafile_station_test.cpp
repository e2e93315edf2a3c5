// The data file written by the whole station in-process on the simulated
// bench: a production run saved as LINE1, two devices whose readings give the
// example file's values, the second failing item 2, then Esc; the example
// data file the package ships is that file; and the same run over a QC file
// that cannot be written when the operator overwrites it.
#include "lib/tests/datafile_fixture.h"

#include "bench/bench.h"
#include "console/keys.h"
#include "dio/start.h"
#include "ieee488/start.h"
#include "m2/m2.h"
#include "platform/process.h"
#include "platform/settings.h"

namespace {

struct exit_called {
    int status;
};

void throw_exit(int status) { throw exit_called{status}; }

class DataFileStation : public DataFileTest {
protected:
    void SetUp() override
    {
        DataFileTest::SetUp();
        ts = {};
        for (testdata& item : td)
            item = {};
        speaker_use_recorder();
        process_set_exit_handler(throw_exit);

        // Raw readings per cycle: volts, amperes, volts, volts, hertz, volts.
        settings_clear();
        const char* const readings[TEST_ITEMS][2] = {
            {"item1", "24.7, 24.71"}, {"item2", "0.00396, 0.00473"},    {"item3", "8.55, 8.45"},
            {"item4", "2.95, 3.0"},   {"item5", "437525000, 437300000"}, {"item6", "0.02495, 0.02375"},
        };
        for (const auto& r : readings)
            settings_set("bench", r[0], r[1]);
        bench_stop();
        std::string error;
        ASSERT_TRUE(ieee488_start(error)) << error;
        ASSERT_TRUE(dio_start(error)) << error;
    }

    void TearDown() override
    {
        ieee488_stop();
        dio_stop();
        bench_stop();
        settings_clear();
        process_set_exit_handler(nullptr);
        operator_stop();
        DataFileTest::TearDown();
    }

    // Runs the station on the queued keys until it exits: its status.
    static int run_station()
    {
        try {
            station_main();
        } catch (const exit_called& e) {
            return e.status;
        }
    }
};

TEST_F(DataFileStation, ProductionRunOfTwoDevicesWritesTheExampleFile)
{
    operator_start({});
    console_script_type("pyLINE1\r");
    for (uint16_t key : {KEY_F9, KEY_F9, KEY_ESC})
        console_script_press(key);
    EXPECT_EQ(run_station(), 1);
    const std::string bytes = file_bytes("LINE1");
    EXPECT_EQ(bytes.size(), 555u);
    EXPECT_EQ(bytes, example_file());
}

TEST(ShippedExample, IsTheFileOfTheProductionRunOfTwoDevices)
{
    std::ifstream in(M2_EXAMPLE_DATA_FILE, std::ios::binary);
    ASSERT_TRUE(in) << M2_EXAMPLE_DATA_FILE;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes, example_file());
}

// The file becomes writable while device 1's record is reported as not saved.
void mend_at_device_1_message()
{
    seen_at_wait = screen_rows();
    for (const std::string& row : seen_at_wait)
        if (row.find("(device 1 not saved)") != std::string::npos)
            chmod("data/LINE1.dat", 0644);
}

TEST_F(DataFileStation, OverwriteThatFailedPutsNoProductionRecordInTheQcFile)
{
    const std::string qc_file =
        "Test Item : M2 \r\nTest Mode : QC \r\nData file : data\\LINE1.dat \r\n\r\n\r\n d=     1   24.700     OK";
    put_file("LINE1", qc_file);
    chmod(".", 0755);
    chmod("data", 0777);
    chmod("data/LINE1.dat", 0444);
    if (geteuid() == 0) {
        ASSERT_EQ(chown("data/LINE1.dat", 65534, 65534), 0);
    }
    unprivileged nobody;

    operator_start({});
    console_script_on_wait(mend_at_device_1_message);
    console_script_type("pyLINE1\roy" "x");
    for (uint16_t key : {KEY_F9, KEY_SPACE, KEY_F9, KEY_ESC})
        console_script_press(key);
    EXPECT_EQ(run_station(), 1);
    EXPECT_EQ(file_bytes("LINE1"), example_header() + "\r\n" + example_record_2);
}

TEST_F(DataFileStation, WithoutSavingNoFileIsWritten)
{
    operator_start({});
    console_script_type("pn");
    for (uint16_t key : {KEY_F9, KEY_F9, KEY_ESC})
        console_script_press(key);
    EXPECT_EQ(run_station(), 1);
    EXPECT_EQ(data_file_count(), 0);
}

} // namespace
