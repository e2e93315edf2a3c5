// The file format: header and device records byte for byte, CR LF line ends,
// records that open with their line end, widened fields, appending to a file
// of an earlier run.
#include "lib/tests/datafile_fixture.h"

namespace {

using DataFileRecord = DataFileTest;

TEST_F(DataFileRecord, ExampleRunGivesTheExampleFile)
{
    choose_file("LINE1");
    save_spec();
    EXPECT_EQ(file_bytes("LINE1"), example_header());
    save_device(1, example_device_1, 1);
    save_device(2, example_device_2, 0);
    std::string bytes = file_bytes("LINE1");
    // The 555 bytes are 411 of header plus two records of 72: a CR LF and 70 characters.
    EXPECT_EQ(bytes.size(), 555u);
    EXPECT_EQ(bytes, example_file());
}

TEST_F(DataFileRecord, SaveSpecEmptiesAnExistingFile)
{
    // 2000 bytes are more than the 411 of the header, so leftover x's would show if the old
    // content were overwritten in place instead of dropped.
    put_file("LINE1", std::string(2000, 'x'));
    choose_file("LINE1");
    save_spec();
    EXPECT_EQ(file_bytes("LINE1"), example_header());
}

TEST_F(DataFileRecord, RecordIsAppendedAndCreatesAMissingFile)
{
    choose_file("REC");
    // 65535 is the largest device number a uint16_t holds; with five digits it still fits the
    // six-wide number field. No save_spec() ran and no header is owed, so the file begins with the
    // record's own CR LF.
    save_device(65535, example_device_1, 1);
    EXPECT_EQ(file_bytes("REC"), "\r\n d= 65535   24.700    3.850    8.200    2.750  440.125   31.400     OK");
}

TEST_F(DataFileRecord, RetestAppendsTwoRecordsWithTheSameNumber)
{
    choose_file("LINE1");
    save_spec();
    save_device(2, example_device_1, 1);
    save_device(2, example_device_2, 0);
    std::string expected = example_header() + "\r\n" + example_record_1 + "\r\n" + example_record_2;
    // Record 1 also carries number 2 here. The replacement is nine characters long like the
    // original, so the columns after it stay put.
    expected.replace(expected.find(" d=     1"), 9, " d=     2");
    EXPECT_EQ(file_bytes("LINE1"), expected);
}

TEST_F(DataFileRecord, AddedRecordStartsANewLineAfterTheLastOne)
{
    // A file of an earlier run in QC mode; its header stays as it is.
    const std::string earlier = "Test Item : M2 \r\nTest Mode : QC \r\nData file : data\\LINE1.dat \r\n\r\n"
                                "\r\n d=     9    1.000     OK";
    // The old file ends right after "OK" without a line end. The CR LF that opens the new record
    // closes that line; without it both records would share one.
    put_file("LINE1", earlier);
    console_push_text("yLINE1\ra");
    init_data_file();
    save_device(1, example_device_1, 1);
    EXPECT_EQ(file_bytes("LINE1"), earlier + "\r\n" + example_record_1);
}

TEST_F(DataFileRecord, FewerItemsGiveShorterHeaderAndRecords)
{
    // td still holds six items and save_device() fills all six values; tnum alone cuts the output
    // to two.
    ts.tnum = 2;
    choose_file("LINE1");
    save_spec();
    save_device(1, example_device_1, 1);
    std::string expected;
    for (int line : {0, 1, 2, 3, 4, 5, 10})
        expected += std::string(example_header_lines[line]) + "\r\n";
    expected += "\r\n d=     1   24.700    3.850     OK";
    EXPECT_EQ(file_bytes("LINE1"), expected);
}

struct widened_case {
    float value;
    const char* text; // the value's field, spaces around it included
};

class DataFileWidening : public DataFileTest, public ::testing::WithParamInterface<widened_case> {};

TEST_P(DataFileWidening, LongValueWidensItsFieldInRecordAndHeader)
{
    const widened_case& c = GetParam();
    choose_file("LINE1");
    // The upper limit has to be set before save_spec(), which writes it into the header.
    td[2].his = c.value;
    save_spec();
    float values[TEST_ITEMS] = {24.7f, 3.85f, c.value, 2.75f, 440.125f, 31.4f};
    save_device(1, values, 0);
    const std::string bytes = file_bytes("LINE1");

    std::string header_line = "  3         DC Voltage            V  " + std::string(c.text) + "   6.000 \r\n";
    EXPECT_NE(bytes.find(header_line), std::string::npos) << bytes;
    std::string record = "\r\n d=     1   24.700    3.850 " + std::string(c.text) + "   2.750  440.125   31.400     NG";
    EXPECT_EQ(bytes.substr(bytes.size() - record.size()), record);
    // A number of up to seven characters gives a text of 9 with its two spaces and leaves the
    // header length unchanged; " 12345.678 " has 11, so the header grows by 2.
    EXPECT_EQ(bytes.size() - record.size(), example_header().size() + std::strlen(c.text) - 9);
}

// 999.999 and -99.999 just fill the seven characters; 1000.000 and -100.000 are the first to need
// an eighth.
INSTANTIATE_TEST_SUITE_P(Values, DataFileWidening,
                         ::testing::Values(widened_case{999.999f, " 999.999 "}, widened_case{-99.999f, " -99.999 "},
                                           widened_case{1000.0f, " 1000.000 "}, widened_case{-100.0f, " -100.000 "},
                                           widened_case{12345.678f, " 12345.678 "},
                                           widened_case{-1234567.0f, " -1234567.000 "}));

TEST_F(DataFileRecord, LongDescriptionWidensItsHeaderField)
{
    // The usual 18-character description is padded to 25, so 27 letters push the rest of the line
    // two columns right and nothing is cut off.
    td[0].desc = "A description of 27 letters";
    choose_file("DESC");
    save_spec();
    std::string bytes = file_bytes("DESC");
    EXPECT_NE(bytes.find("\r\n  1  A description of 27 letters    V    24.800   24.600 \r\n"), std::string::npos);
}

} // namespace
