// The save dialog: which answers turn saving on, what each answer does to an
// existing file, how the name is bounded and checked, and what the wait-mode
// bar shows afterwards.
#include "lib/tests/datafile_fixture.h"

#include "console/console.h"
#include "console/keys.h"
#include "lib/display.h"
#include "platform/file_lock.h"
#include "platform/notice.h"

#include <cctype>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const save_question = "Do you want to save the data file ? [ Y / N ]";
const char* const name_prompt = "Input data file name :";
const char* const found_question = "Overwrite/ Add/ New ? [ O, A, N ]";
const char* const name_refused = "Only letters, digits, _ and - (1 to 7) !";

using DataFileDialog = DataFileTest;

TEST_F(DataFileDialog, ShowsTheRunAndAsksWhetherToSave)
{
    console_push_text("n");
    init_data_file();
    EXPECT_EQ(screen_text(1, 80, 4), "                 Test Item : M2" + std::string(49, ' '));
    EXPECT_EQ(screen_text(1, 80, 6), "                 Test Mode : PROD" + std::string(47, ' '));
    EXPECT_EQ(screen_text(17, 66, 11), " Do you want to save the data file ? [ Y / N ]    ");
    EXPECT_EQ(screen_cursor_x(), 64);
    EXPECT_EQ(screen_cursor_y(), 11);
}

TEST_F(DataFileDialog, AnyAnswerButYLeavesSavingOffAndTouchesNoFile)
{
    const std::vector<uint16_t> answers = {0x316E /* n */, 0x314E /* N */, KEY_ENTER, KEY_ESC, KEY_SPACE,
                                           0x1474 /* t */, KEY_F1};
    for (uint16_t answer : answers) {
        SCOPED_TRACE(answer);
        std::strcpy(ts.datafile, "data\\OLD.dat");
        ts.savemode = 1;
        console_push_key(answer);
        init_data_file();
        EXPECT_EQ(ts.savemode, 0);
        EXPECT_STREQ(ts.datafile, "");
        EXPECT_TRUE(screen_shows(save_question));
        EXPECT_FALSE(screen_shows(name_prompt));
        EXPECT_EQ(data_file_count(), 0);
        EXPECT_FALSE(kbhit()) << "the answer key was not taken whole";
    }
}

TEST_F(DataFileDialog, NewNameWritesTheHeaderAtOnce)
{
    for (const char* yes : {"y", "Y"}) {
        SCOPED_TRACE(yes);
        std::filesystem::remove("data/LINE1.dat");
        console_push_text(yes);
        console_push_text("LINE1\r");
        init_data_file();
        EXPECT_EQ(ts.savemode, 1);
        EXPECT_STREQ(ts.datafile, "data\\LINE1.dat");
        EXPECT_EQ(file_bytes("LINE1"), example_header());
        EXPECT_TRUE(screen_shows(name_prompt + std::string(" LINE1")));
        EXPECT_FALSE(screen_shows(found_question));
        EXPECT_FALSE(kbhit());
    }
}

// What the dialog does to a file of that name that is already there.
struct existing_case {
    const char* keys;         // after "y", the name and Enter
    uint16_t savemode;        // outcome
    const char* datafile;
    bool fresh;               // LINE1.dat holds a fresh header; otherwise it is as it was
    int questions;            // times the Overwrite/Add/New question is on screen at the end
    std::vector<uint16_t> last = {}; // keystrokes typed after `keys`
};

class DataFileExisting : public DataFileTest, public ::testing::WithParamInterface<existing_case> {};

TEST_P(DataFileExisting, AnswerDecidesWhatHappensToTheFile)
{
    const existing_case& c = GetParam();
    const std::string old_bytes = "Test Item : M2 \r\nTest Mode : QC \r\n\r\n d=     7    1.000     OK";
    put_file("LINE1", old_bytes);
    console_push_text("yLINE1\r");
    console_push_text(c.keys);
    for (uint16_t key : c.last)
        console_push_key(key);
    init_data_file();
    EXPECT_EQ(ts.savemode, c.savemode);
    EXPECT_STREQ(ts.datafile, c.datafile);
    EXPECT_EQ(file_bytes("LINE1"), c.fresh ? example_header() : old_bytes);
    EXPECT_EQ(screen_count(found_question), c.questions);
    EXPECT_FALSE(kbhit()) << "the dialog left keys unread";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DataFileExisting,
    ::testing::Values(
        existing_case{"a", 1, "data\\LINE1.dat", false, 1},
        existing_case{"A", 1, "data\\LINE1.dat", false, 1},
        existing_case{"oy", 1, "data\\LINE1.dat", true, 1},
        existing_case{"OY", 1, "data\\LINE1.dat", true, 1},
        // A declined overwrite and New start a complete new dialog from a
        // clear screen, whose own answers decide.
        existing_case{"onn", 0, "", false, 0},
        existing_case{"o\rn", 0, "", false, 0},
        existing_case{"nn", 0, "", false, 0},
        existing_case{"NyLINE1\ra", 1, "data\\LINE1.dat", false, 1},
        // Only o, a and n answer the question: it is asked again.
        existing_case{"x\x1b" "a", 1, "data\\LINE1.dat", false, 3},
        // A key without a character is one key that answers nothing, whatever
        // its scan code reads as: F7 (0x41 'A') and End (0x4F 'O') ask again,
        // Shift+F6 (0x59 'Y') declines the overwrite and Alt+2 (0x79 'y') is no
        // yes to the new dialog's first question.
        existing_case{"", 1, "data\\LINE1.dat", false, 3, {KEY_F7, KEY_END, 0x1E61 /* a */}},
        existing_case{"o", 0, "", false, 0, {KEY_SHIFT_F6, KEY_ALT_2}}));

// An Add keeps the file's header, whoever wrote it: the operator is told
// when it is not this run's, and the records go under it all the same.
struct add_case {
    const char* what;
    std::string header; // of the file in data/, before its one record
    const char* told;   // in the notice; nullptr: no notice
};

std::vector<std::string> add_notices;

class DataFileAdd : public DataFileTest, public ::testing::WithParamInterface<add_case> {};

TEST_P(DataFileAdd, TellsWhoseHeaderTheRecordsFollow)
{
    const add_case& c = GetParam();
    const std::string old_bytes = c.header + "\r\n" + example_record_1;
    put_file("LINE1", old_bytes);
    add_notices.clear();
    notice_set_sink([](const std::string& text) { add_notices.push_back(text); });
    console_push_text("yLINE1\ra");
    init_data_file();
    save_device(2, example_device_2, 0);
    notice_set_sink(nullptr);

    EXPECT_EQ(file_bytes("LINE1"), old_bytes + "\r\n" + example_record_2) << "the file as an Add writes it";
    if (!c.told) {
        EXPECT_TRUE(add_notices.empty()) << add_notices.front();
        return;
    }
    ASSERT_EQ(add_notices.size(), 1u);
    EXPECT_EQ(add_notices[0].rfind("Add: data\\LINE1.dat: this run's records follow another run's header", 0), 0u)
        << add_notices[0];
    EXPECT_NE(add_notices[0].find(c.told), std::string::npos) << add_notices[0];
}

std::string example_header_with(std::size_t line, const std::string& text)
{
    std::string header;
    std::size_t i = 0;
    for (const char* l : example_header_lines)
        header += (i++ == line ? text : std::string(l)) + "\r\n";
    return header;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DataFileAdd,
    ::testing::Values(
        add_case{"this run's own", example_header(), nullptr},
        add_case{"this run's, under another file name", example_header_with(2, "Data file : data\\OLD.dat "),
                 nullptr},
        add_case{"a QC run's", example_header_with(1, "Test Mode : QC "), "is of Test Mode QC, not PROD"},
        add_case{"other limits", example_header_with(4, "  1         Supply Voltage        V    25.800   24.600 "),
                 "another test item or other limits"},
        add_case{"another test item", example_header_with(0, "Test Item : M3 "), "another test item"},
        add_case{"a short QC header", "Test Item : M2 \r\nTest Mode : QC \r\n", "is of Test Mode QC"},
        add_case{"no header", "", "no header naming a test mode"}),
    [](const auto& info) {
        std::string name;
        for (char ch : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(ch)))
                name += ch;
        return name;
    });

// The station's file names come from a system that ignored case: a name that
// is there in another case is the same file, asked about and kept under its
// own name.
struct other_case {
    const char* on_disk; // file name in data/
    const char* typed;
    const char* answer;  // to the Overwrite/Add/New question (and its confirmation)
};

class DataFileOtherCase : public DataFileTest, public ::testing::WithParamInterface<other_case> {};

TEST_P(DataFileOtherCase, IsTheExistingFile)
{
    const other_case& c = GetParam();
    const std::string path = std::string("data/") + c.on_disk;
    const std::string old_bytes = "Test Item : M2 \r\nTest Mode : QC \r\n\r\n d=     7    1.000     OK";
    std::ofstream(path, std::ios::binary) << old_bytes;
    console_push_text("y");
    console_push_text(c.typed);
    console_push_text("\r");
    console_push_text(c.answer);
    init_data_file();
    EXPECT_TRUE(screen_shows("Same data filename founded !"));
    EXPECT_EQ(ts.datafile, "data\\" + std::string(c.on_disk));
    EXPECT_EQ(data_file_count(), 1) << "a second file beside " << c.on_disk;

    save_device(1, example_device_1, 1);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (c.answer[0] == 'a') {
        EXPECT_EQ(bytes, old_bytes + "\r\n" + example_record_1);
    } else {
        std::string header = example_header();
        header.replace(header.find("LINE1.dat"), 9, c.on_disk);
        EXPECT_EQ(bytes, header + "\r\n" + example_record_1);
    }
    EXPECT_FALSE(kbhit());
}

INSTANTIATE_TEST_SUITE_P(Names, DataFileOtherCase,
                         ::testing::Values(other_case{"line1.dat", "LINE1", "a"},
                                           other_case{"LINE1.DAT", "LINE1", "a"},
                                           other_case{"Line1.Dat", "lInE1", "oy"},
                                           other_case{"LINE1.dat", "line1", "oy"}));

// Of several files that differ only in case, the same one each time.
TEST_F(DataFileDialog, OfSeveralCasesTheFirstInOrderIsTaken)
{
    std::ofstream("data/line1.dat") << "lower";
    std::ofstream("data/LINE1.DAT") << "upper";
    console_push_text("yLine1\ra");
    init_data_file();
    EXPECT_STREQ(ts.datafile, "data\\LINE1.DAT");
    EXPECT_EQ(data_file_count(), 2);
}

TEST_F(DataFileDialog, NewAfterAnExistingNameLeavesItAndStartsTheNewFile)
{
    put_file("LINE1", "kept");
    console_push_text("yLINE1\rnyLINE2\r");
    init_data_file();
    EXPECT_STREQ(ts.datafile, "data\\LINE2.dat");
    EXPECT_EQ(file_bytes("LINE1"), "kept");
    std::string header = example_header();
    header.replace(header.find("LINE1"), 5, "LINE2");
    EXPECT_EQ(file_bytes("LINE2"), header);
}

// Another station (of a run folder whose data/ is this one, say) writes
// LINE1.dat and holds its lock: the name is refused before any question, the
// file untouched, and asked again; once it has ended, the name is free.
TEST_F(DataFileDialog, AFileAnotherStationWritesIsRefusedAndTheNameAskedAgain)
{
    put_file("LINE1", "theirs");
    const int theirs = open("data/LINE1.dat", O_RDWR);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(file_lock_take_open_file(theirs));
    for (const char* name : {"LINE1", "line1"}) {
        SCOPED_TRACE(name);
        console_push_text(("y" + std::string(name) + "\rLINE2\r").c_str());
        init_data_file();
        EXPECT_TRUE(screen_shows("data\\LINE1.dat is in use by another station !"));
        EXPECT_FALSE(screen_shows(found_question));
        EXPECT_STREQ(ts.datafile, "data\\LINE2.dat");
        EXPECT_EQ(file_bytes("LINE1"), "theirs");
        std::filesystem::remove("data/LINE2.dat");
    }
    close(theirs);
    console_push_text("yLINE1\ra");
    init_data_file();
    EXPECT_STREQ(ts.datafile, "data\\LINE1.dat");
    EXPECT_TRUE(screen_shows(found_question));

    // This run's lock now keeps the other station off the file.
    const int other = open("data/LINE1.dat", O_RDWR);
    EXPECT_FALSE(file_lock_take_open_file(other));
    close(other);
}

TEST_F(DataFileDialog, OverwriteQuestionNamesTheFile)
{
    put_file("LINE1", "old");
    console_push_text("yLINE1\ronn");
    init_data_file();
    // The declined overwrite cleared the screen for the new dialog; look at it
    // before the answer instead.
    console_push_text("yLINE1\ro");
    EXPECT_THROW(init_data_file(), console_no_input);
    EXPECT_TRUE(screen_shows("Same data filename founded !"));
    EXPECT_TRUE(screen_shows("Are you sure to Overwrite the file = data\\LINE1.dat ? [ y / n ]"));
    EXPECT_EQ(file_bytes("LINE1"), "old");
}

TEST_F(DataFileDialog, NameTakesAtMostSevenCharacters)
{
    console_push_text("yABCDEFGHIJ\r");
    init_data_file();
    EXPECT_STREQ(ts.datafile, "data\\ABCDEFG.dat");
    EXPECT_TRUE(file_exists("ABCDEFG"));
    EXPECT_EQ(data_file_count(), 1);
    EXPECT_FALSE(kbhit());
}

TEST_F(DataFileDialog, SafeNamesAreTakenAsTyped)
{
    for (const char* name : {"a", "Line_1", "x-Y_9", "1234567"}) {
        SCOPED_TRACE(name);
        console_push_text("y");
        console_push_text(name);
        console_push_text("\r");
        init_data_file();
        EXPECT_EQ(ts.datafile, "data\\" + std::string(name) + ".dat");
        EXPECT_TRUE(file_exists(name));
        EXPECT_FALSE(screen_shows(name_refused));
    }
}

TEST_F(DataFileDialog, UnsafeNamesAreRefusedAndAskedAgain)
{
    // Keystrokes of a US keyboard: scan code and character.
    struct refused {
        const char* what;
        std::vector<uint16_t> keys;
    };
    const refused names[] = {
        {"empty", {}},
        {"dot dot", {0x342E, 0x342E}},
        {"slash", {0x1E61, 0x352F, 0x3062}},
        {"backslash", {0x2B5C, 0x1E61}},
        {"space", {0x1E61, KEY_SPACE, 0x3062}},
        {"dot", {0x1E61, 0x342E, 0x3062}},
        {"not ASCII", {0x1E61, 0x00E9}},
        {"star", {0x092A}},
    };
    for (const refused& name : names) {
        SCOPED_TRACE(name.what);
        console_reset();
        console_start_headless();
        console_push_text("y");
        for (uint16_t key : name.keys)
            console_push_key(key);
        console_push_text("\rGOOD\r");
        init_data_file();
        EXPECT_EQ(screen_count(name_refused), 1);
        EXPECT_EQ(screen_count(name_prompt), 2);
        EXPECT_STREQ(ts.datafile, "data\\GOOD.dat");
        EXPECT_EQ(ts.savemode, 1);
        EXPECT_EQ(data_file_count(), 1) << "only GOOD.dat may be created";
        EXPECT_FALSE(kbhit());
        std::filesystem::remove("data/GOOD.dat");
    }
}

TEST_F(DataFileDialog, ControlKeysNeverReachTheName)
{
    // Tab, Ctrl+A, Esc and a function key between a and b.
    console_push_text("ya");
    const uint16_t typed[] = {KEY_TAB, 0x1E01 /* Ctrl+A */, KEY_ESC, KEY_F1};
    for (uint16_t key : typed)
        console_push_key(key);
    console_push_text("b\r");
    init_data_file();
    EXPECT_STREQ(ts.datafile, "data\\ab.dat");
    EXPECT_TRUE(file_exists("ab"));
    EXPECT_FALSE(kbhit());
}

TEST_F(DataFileDialog, WaitModeBarShowsThePathOrNotSaved)
{
    console_push_text("yLINE1\r");
    init_data_file();
    display_screen_basemenu_waitmode();
    EXPECT_EQ(screen_text(42, 58, 24), "data\\LINE1.dat   ");

    console_push_text("n");
    init_data_file();
    display_screen_basemenu_waitmode();
    EXPECT_EQ(screen_text(42, 58, 24), "--- NOT SAVE --- ");
}

} // namespace
