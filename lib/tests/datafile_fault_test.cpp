// A data file that cannot be created, opened or written: the operator is told
// which file and why, on every record not saved; the dialog's outcome stays as
// chosen, the station goes on, no half record is ever left in the file, and a
// header that could not be written comes with the first record that can.
#include "lib/tests/datafile_fixture.h"

#include "console/console.h"

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

namespace {

const char* const error_banner = "********* Error *********";

class DataFileFault : public DataFileTest {
protected:
    void SetUp() override
    {
        DataFileTest::SetUp();
        // Let nobody into the test directory; the data folder is 0777.
        chmod(".", 0755);
        chmod("data", 0777);
    }

    // The record of a device whose file cannot be written. The message
    // stands below the result table, waits for a key pressed after it (not
    // one typed during the test) and is gone once answered.
    static void save_device_failing(uint16_t dnum, const std::string& message)
    {
        std::vector<std::string> before = screen_rows();
        operator_start({0x2D78 /* x */});
        console_push_text("z");
        save_device(dnum, example_device_1, 1);
        operator_stop();

        EXPECT_EQ(console_script_left(), 0u) << "the message did not wait for the operator";
        EXPECT_FALSE(kbhit());
        ASSERT_EQ(seen_at_wait.size(), static_cast<std::size_t>(SCREEN_ROWS));
        for (int y = 1; y <= 16; ++y)
            EXPECT_EQ(seen_at_wait[y - 1], before[y - 1]) << "row " << y;
        EXPECT_EQ(seen_at_wait[17].substr(0, 27), " ********* Error ********* ");
        EXPECT_EQ(seen_at_wait[18].substr(0, message.size() + 2), " " + message + " ");
        EXPECT_EQ(seen_at_wait[19].substr(0, 26), "Press any key to continue!");
        for (int y = 17; y <= 23; ++y)
            EXPECT_EQ(screen_text(1, SCREEN_COLS, y), std::string(SCREEN_COLS, ' ')) << "row " << y;
    }
};

struct folder_fault {
    const char* what;
    void (*make)();
    const char* reason;
};

class DataFileFolderFault : public DataFileFault, public ::testing::WithParamInterface<folder_fault> {};

TEST_P(DataFileFolderFault, IsReportedAndTheStationGoesOn)
{
    const folder_fault& fault = GetParam();
    fault.make();
    {
        unprivileged nobody;
        console_push_text("yLINE1\rx");
        init_data_file();
        EXPECT_EQ(ts.savemode, 1);
        EXPECT_STREQ(ts.datafile, "data\\LINE1.dat");
        EXPECT_TRUE(screen_shows(error_banner));
        EXPECT_TRUE(screen_shows(std::string(" Cannot create data\\LINE1.dat: ") + fault.reason + " "));
        EXPECT_FALSE(screen_shows("Same data filename founded"));
        EXPECT_FALSE(kbhit()) << "the message took its key";

        save_device_failing(1, std::string("Cannot create data\\LINE1.dat: ") + fault.reason + " (device 1 not saved)");
    }

    // Mended while the station runs: the next record is saved behind the
    // header the dialog could not write.
    chmod("data", 0777);
    std::filesystem::remove_all("data");
    ASSERT_EQ(mkdir("data", 0777), 0);
    save_device(2, example_device_2, 0);
    EXPECT_EQ(file_bytes("LINE1"), example_header() + "\r\n" + example_record_2);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DataFileFolderFault,
    ::testing::Values(folder_fault{"missing", [] { rmdir("data"); }, "No such file or directory"},
                      folder_fault{"plain file",
                                   [] {
                                       rmdir("data");
                                       std::ofstream("data") << "x";
                                   },
                                   "Not a directory"},
                      folder_fault{"read only", [] { chmod("data", 0555); }, "Permission denied"},
                      folder_fault{"not searchable", [] { chmod("data", 0666); }, "Permission denied"}),
    [](const ::testing::TestParamInfo<folder_fault>& info) {
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(DataFileFault, ReadOnlyFileIsNeitherEmptiedNorAppended)
{
    const std::string earlier = example_header() + "\r\n" + example_record_1;
    put_file("RO", earlier);
    chmod("data/RO.dat", 0444);
    unprivileged nobody;

    console_push_text("yRO\roy" "x");
    init_data_file();
    EXPECT_EQ(ts.savemode, 1);
    EXPECT_STREQ(ts.datafile, "data\\RO.dat");
    EXPECT_TRUE(screen_shows(" Cannot create data\\RO.dat: Permission denied "));
    EXPECT_FALSE(kbhit());

    console_push_text("yRO\ra");
    init_data_file();
    EXPECT_EQ(ts.savemode, 1);
    save_device_failing(2, "Cannot open data\\RO.dat: Permission denied (device 2 not saved)");
    EXPECT_EQ(file_bytes("RO"), earlier);
}

// The operator chose to overwrite a QC file that could not be written then:
// this run's records never go behind the old QC header.
TEST_F(DataFileFault, OverwriteThatFailedNeverAppendsToTheOldFile)
{
    const std::string qc_file = "Test Item : M2 \r\nTest Mode : QC \r\nData file : data\\LINE1.dat \r\n\r\n\r\n" +
                                std::string(example_record_1);
    put_file("LINE1", qc_file);
    chmod("data/LINE1.dat", 0444);
    if (geteuid() == 0) {
        ASSERT_EQ(chown("data/LINE1.dat", 65534, 65534), 0);
    }
    unprivileged nobody;

    console_push_text("yLINE1\roy" "x");
    init_data_file();
    EXPECT_EQ(ts.savemode, 1);
    EXPECT_TRUE(screen_shows(" Cannot create data\\LINE1.dat: Permission denied "));
    save_device_failing(1, "Cannot create data\\LINE1.dat: Permission denied (device 1 not saved)");
    EXPECT_EQ(file_bytes("LINE1"), qc_file);

    ASSERT_EQ(chmod("data/LINE1.dat", 0644), 0);
    save_device(2, example_device_2, 0);
    save_device(3, example_device_2, 0);
    EXPECT_FALSE(screen_shows(error_banner));
    const std::string record_3 = std::string(example_record_2).replace(3, 6, "     3");
    EXPECT_EQ(file_bytes("LINE1"), example_header() + "\r\n" + example_record_2 + "\r\n" + record_3);
}

// Existence is learned without reading: a file that cannot be read is still
// the operator's to keep or empty.
TEST_F(DataFileFault, UnreadableFileCountsAsExisting)
{
    const std::string earlier = example_header() + "\r\n" + example_record_1;
    put_file("WO", earlier);
    chmod("data/WO.dat", 0200);
    if (geteuid() == 0) {
        ASSERT_EQ(chown("data/WO.dat", 65534, 65534), 0);
    }
    {
        unprivileged nobody;
        console_push_text("yWO\ra");
        init_data_file();
        EXPECT_TRUE(screen_shows("Same data filename founded !"));
        save_device(2, example_device_2, 0);
        EXPECT_FALSE(screen_shows(error_banner));
    }
    chmod("data/WO.dat", 0600);
    EXPECT_EQ(file_bytes("WO"), earlier + "\r\n" + example_record_2);
}

TEST_F(DataFileFault, FullDiskIsReported)
{
    ASSERT_EQ(symlink("/dev/full", "data/FULL.dat"), 0);
    console_push_text("yFULL\roy" "x");
    init_data_file();
    EXPECT_EQ(ts.savemode, 1);
    EXPECT_TRUE(screen_shows(" Cannot write data\\FULL.dat: No space left on device "));
    EXPECT_FALSE(kbhit());

    save_device_failing(3, "Cannot write data\\FULL.dat: No space left on device (device 3 not saved)");
}

// Lets the file grow to `bytes` only; writes beyond fail with EFBIG instead
// of raising SIGXFSZ.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes)
    {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int);
};

TEST_F(DataFileFault, RecordThatDoesNotFitLeavesNoPartOfIt)
{
    choose_file("LINE1");
    save_spec();
    const std::string header = file_bytes("LINE1");
    {
        file_size_limit limit(header.size() + 30);
        save_device_failing(1, "Cannot write data\\LINE1.dat: File too large (device 1 not saved)");
    }
    EXPECT_EQ(file_bytes("LINE1"), header);

    save_device(2, example_device_2, 0);
    EXPECT_EQ(file_bytes("LINE1"), header + "\r\n" + example_record_2);
}

TEST_F(DataFileFault, HeaderThatDoesNotFitLeavesAnEmptyFile)
{
    choose_file("LINE1");
    {
        file_size_limit limit(100);
        console_push_text("x");
        save_spec();
    }
    EXPECT_TRUE(screen_shows(" Cannot write data\\LINE1.dat: File too large "));
    EXPECT_FALSE(kbhit());
    EXPECT_EQ(file_bytes("LINE1"), "");

    // The disk still full: the record is not saved, and says so; with room
    // again the header comes first.
    {
        file_size_limit limit(100);
        save_device_failing(1, "Cannot write data\\LINE1.dat: File too large (device 1 not saved)");
    }
    EXPECT_EQ(file_bytes("LINE1"), "");
    save_device(2, example_device_2, 0);
    EXPECT_EQ(file_bytes("LINE1"), example_header() + "\r\n" + example_record_2);
}

} // namespace
