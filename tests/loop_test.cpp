// The whole station in-process: start-up, the command loop's keys, test
// cycles with their verdict, beeps and records, keys typed during a cycle,
// and Esc. Keys are scripted; a run ends when the station exits or waits
// for a key that is not there.
#include "console/keys.h"
#include "lib/gpib.h"
#include "m2/m2.h"
#include "tests/bus_recorder.h"
#include "tests/station_test.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Negative, to keep it apart from the status 1 with which Esc leaves the station.
constexpr int WAITING = -1;

// Runs station_main in the test's own process, with scripted keys and instrument replies on one
// side and the recorded bus events, screen, tones and td on the other. Replies and keys must be
// queued before run_station, which comes back only once the station exits or runs out of keys.
class LoopTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bus_start();
    }

    // Runs the station on the queued keys: its exit status, or WAITING.
    static int run_station()
    {
        try {
            // Both ways out are exceptions: a blocking key read with no key left throws
            // console_no_input, and an exit arrives as exit_called with its status.
            station_main();
        } catch (const console_no_input&) {
            return WAITING;
        } catch (const exit_called& e) {
            return e.status;
        }
    }

    // The operator picks production mode and no data file, then presses
    // the given command keys, each when the station waits for one.
    static void type(std::initializer_list<uint16_t> keys)
    {
        console_start_headless();
        console_script_type("pn");
        for (uint16_t k : keys)
            console_script_press(k);
    }

    // Matches whole event texts, so the text must include the address and the line end.
    static long count(const std::string& text)
    {
        const auto texts = bus_texts();
        return std::count(texts.begin(), texts.end(), text);
    }

    // A cycle switches the supply's output on once, so these commands count the cycles.
    static long cycles() { return count("send 5 OUTP ON\n"); }

    // Readings for `devices` good devices in production mode.
    static void script_good_devices(int devices)
    {
        // Each device takes five meter replies and one counter reply, so reply k of device i, both
        // from 0, is at index 5 * i + k of the meter's queue. The fifth meter reply belongs to
        // item 6, because item 5 is read from the counter: 437525000 * 1e-06 + 2.6 = 440.125 MHz.
        for (int i = 0; i < devices; ++i) {
            for (const char* r : {"24.70\r\n", "0.00396\r\n", "8.55\r\n", "2.95\r\n", "0.02495\r\n"})
                bus.replies[DMM_ADDR].push_back(r);
            bus.replies[COUNTER_ADDR].push_back("F437525000\r\n");
        }
    }
};

TEST_F(LoopTest, StartUpShowsTheMainScreenWithoutTheDeviceNumber)
{
    type({});
    EXPECT_EQ(run_station(), WAITING);
    EXPECT_EQ(ts.itestmode, MODE_PROD);
    // 24.8 is found only in the production table; the other two have 25 here.
    EXPECT_EQ(td[0].his, 24.8f);
    // The list is complete: start-up writes two ports and clears the interface, but sends no
    // instrument a command.
    EXPECT_EQ(bus_texts(), (std::vector<std::string>{"out8 0x301 0xFF", "out8 0x300 0xFF", "ifc 16"}));
    expect_span(1, 2, std::string(54, ' '), 23); // neither number nor title
    expect_span(55, 2, " TEST RESULT ", 112);
    expect_span(2, 4, " No ", 96);
    expect_span(68, 4, " Bin & Rem ", 48);
    expect_span(1, 16, std::string(79, ' '), 23);
    expect_span(3, 24, "F9,ENTER", 116);
    expect_span(42, 24, "--- NOT SAVE ---", 112);
}

struct number_case {
    const char* name;
    uint16_t start;
    std::initializer_list<uint16_t> keys;
    uint16_t dnum;
    const char* shown;
};

// The number is 16 bits wide and wraps upwards, 65535 + 1 giving 0, but F2 stops at 0 instead of
// wrapping down to 65535.
const number_case number_cases[] = {
    {"F1", 0, {KEY_F1}, 1, "     1"},
    {"F2 at 0 stays 0 and is drawn", 0, {KEY_F2}, 0, "     0"},
    {"F1 F1 F2", 0, {KEY_F1, KEY_F1, KEY_F2}, 1, "     1"},
    {"F2 F2 from 2", 2, {KEY_F2, KEY_F2}, 0, "     0"},
    {"F1 at 65535", 65535, {KEY_F1}, 0, "     0"},
};

TEST_F(LoopTest, F1AndF2MoveTheDeviceNumberAndShowItWithoutTitle)
{
    for (const number_case& c : number_cases) {
        SCOPED_TRACE(c.name);
        // Each case starts the whole station again, so globals, screen and bus record must not
        // carry over from the case before.
        reset_globals();
        console_reset();
        bus_start();
        ts.dnum = c.start;
        type(c.keys);
        EXPECT_EQ(run_station(), WAITING);
        EXPECT_EQ(ts.dnum, c.dnum);
        expect_span(12, 2, c.shown, 7);
        expect_span(2, 2, std::string(10, ' '), 23);
        EXPECT_EQ(cycles(), 0);
    }
}

struct cycle_case {
    const char* name;
    uint16_t start, key, tested;
};

// F9 and Enter raise the number first and then test, so 0 becomes 1 and 65535 wraps to 0. F8 tests
// the number as it stands.
const cycle_case cycle_cases[] = {
    {"F9 tests the next device", 0, KEY_F9, 1},
    {"Enter is F9", 0, KEY_ENTER, 1},
    {"F8 before any F9 tests device 0", 0, KEY_F8, 0},
    {"F8 keeps the number", 7, KEY_F8, 7},
    {"F9 at 65535 tests device 0", 65535, KEY_F9, 0},
};

TEST_F(LoopTest, F9EnterAndF8RunOneCycleOnTheirDeviceNumber)
{
    for (const cycle_case& c : cycle_cases) {
        SCOPED_TRACE(c.name);
        reset_globals();
        console_reset();
        bus_start();
        speaker_use_recorder();
        // The tone times below are absolute, so each case has to start its clock at zero.
        clock_reset();
        script_good_devices(1);
        // Set before start-up, which leaves it alone: F8 from 7 tests device 7.
        ts.dnum = c.start;
        type({c.key});
        EXPECT_EQ(run_station(), WAITING);
        EXPECT_EQ(ts.dnum, c.tested);
        EXPECT_EQ(cycles(), 1);
        // A blank, up to five digits and the terminator need seven bytes.
        char shown[8];
        std::snprintf(shown, sizeof shown, " %5d", c.tested);
        expect_span(12, 2, shown, 7);
        expect_span(2, 2, " TEST NUM ", 112);
        expect_span(68, 2, "   GOOD    ", 7);
        expect_span(3, 24, "F9,ENTER", 116); // the wait bar is back
        const auto& tones = speaker_recorded();
        ASSERT_EQ(tones.size(), 2u);
        EXPECT_EQ(tones[0].hz, 2100u);
        // The waits of start-up and cycle add up to exactly 62 s on the test clock, so changing
        // any delay before the beep moves this figure. The beep lasts 200 ms; a tone of 0 Hz
        // switches it off.
        EXPECT_EQ(tones[0].at_ms, 62000);
        EXPECT_EQ(tones[1].hz, 0u);
        EXPECT_EQ(tones[1].at_ms, 62200);
    }
}

TEST_F(LoopTest, CodesWithoutActionOnlyRedrawTitleAndWaitBar)
{
    // The reference run presses F1 alone. The second run begins with the same F1, so any
    // difference in screen or bus traffic comes from the keys after it.
    type({KEY_F1});
    ASSERT_EQ(run_station(), WAITING);
    std::vector<screen_cell> before;
    for (int y = 1; y <= SCREEN_ROWS; ++y)
        for (int x = 1; x <= SCREEN_COLS; ++x)
            before.push_back(screen_cell_at(x, y));
    const std::size_t events = bus.events.size();

    reset_globals();
    console_reset();
    bus_start();
    // F3..F7, F10, scan codes 69 and 70, Alt+S, and keys that are no commands.
    type({KEY_F1, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F10, KEY_NUMLOCK, KEY_SCROLLLOCK, KEY_ALT_S, 0x1E61 /* a */,
          KEY_CTRL_M, KEY_SHIFT_F1});
    ASSERT_EQ(run_station(), WAITING);
    EXPECT_EQ(ts.dnum, 1);
    EXPECT_EQ(bus.events.size(), events);
    // Counts through the cells in the order in which the reference run stored them, row by row.
    std::size_t i = 0;
    for (int y = 1; y <= SCREEN_ROWS; ++y)
        for (int x = 1; x <= SCREEN_COLS; ++x, ++i) {
            EXPECT_EQ(screen_cell_at(x, y).ch, before[i].ch) << x << "," << y;
            EXPECT_EQ(screen_cell_at(x, y).attr, before[i].attr) << x << "," << y;
        }
}

TEST_F(LoopTest, FunctionKeyAnsweringTheSaveQuestionIsNoCommandAfterwards)
{
    console_start_headless();
    // type() would answer the save question with n, so this test scripts the answers itself.
    console_script_type("p");
    console_script_press(KEY_F9); // answers the save question: no
    EXPECT_EQ(run_station(), WAITING);
    EXPECT_EQ(ts.savemode, 0);
    EXPECT_EQ(cycles(), 0);
    EXPECT_EQ(ts.dnum, 0);
}

TEST_F(LoopTest, EscClearsRegionOneAndExitsWithStatusOne)
{
    script_good_devices(1);
    type({KEY_F9, KEY_ESC});
    EXPECT_EQ(run_station(), 1);
    for (int y = 1; y <= 16; ++y)
        expect_span(1, y, std::string(79, ' '), 23);
    expect_span(3, 24, "F9,ENTER", 116);
    // Leaving touches neither the instruments nor the fixture.
    EXPECT_EQ(bus_texts().back(), "out16 0x301 0x0000");
}

TEST_F(LoopTest, KeysTypedDuringACycleHaveNoEffectAfterIt)
{
    // Readings for a second device are ready, so a cycle wrongly started by a leftover key would
    // run and be counted.
    script_good_devices(2);
    // console_push_key makes the keys wait at once, during the cycle, while the scripted F1
    // arrives only at a blocking read. If the waiting keys survived, Esc would end the station. As
    // they are dropped, F9 gives 1 and the later F1 gives 2.
    bus.on_read = [](int) {
        for (uint16_t k : {KEY_ESC, KEY_F9, KEY_F8, KEY_F1, KEY_F2, KEY_ENTER})
            console_push_key(k);
    };
    type({KEY_F9, KEY_F1}); // F1 pressed once the station waits again
    EXPECT_EQ(run_station(), WAITING);
    EXPECT_EQ(cycles(), 1);
    EXPECT_EQ(ts.dnum, 2);
    EXPECT_FALSE(kbhit());
}

// Runs in a directory of its own with a data subdirectory.
class SavedLoopTest : public LoopTest {
protected:
    void SetUp() override
    {
        // The base fixture must be up first; TearDown undoes the steps in reverse.
        LoopTest::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/m2-loop-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Remembered before the change of directory, so that TearDown can go back. The station
        // opens its data file relative to the current directory.
        old = std::filesystem::current_path();
        std::filesystem::create_directory(dir / "data");
        std::filesystem::current_path(dir);
    }

    void TearDown() override
    {
        // Leave the directory before deleting it, or the process would be left in one that no
        // longer exists.
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
        LoopTest::TearDown();
    }

    std::filesystem::path dir, old;
};

TEST_F(SavedLoopTest, RetestAppendsASecondRecordWithTheSameNumber)
{
    script_good_devices(2);
    // Index 5 + 1 is the second meter reply of the second cycle: 0.0100 * 1000 - 0.11 = 9.89 mA,
    // above the limit of 4.5.
    bus.replies[DMM_ADDR][5 + 1] = "0.0100\r\n"; // the retest fails on item 2
    std::vector<std::string> shown;
    // The hook captures nothing, so it reaches the local vector through this static pointer, which
    // is set before the run.
    static std::vector<std::string>* shown_at_read;
    shown_at_read = &shown;
    bus.on_read = [](int) { shown_at_read->push_back(screen_text(12, 17, 2)); };
    console_start_headless();
    // Production, yes to saving, then the file name, ended by Enter.
    console_script_type("pyLINE1\r");
    console_script_press(KEY_F9);
    console_script_press(KEY_F8);
    EXPECT_EQ(run_station(), WAITING);
    EXPECT_EQ(cycles(), 2);
    // Two cycles of six reads each. The number is already on the screen at the first read, and F8
    // keeps it at 1.
    EXPECT_EQ(shown, std::vector<std::string>(12, "     1"));
    expect_span(68, 2, "   FAIL    ", 132);

    std::ifstream file(dir / "data" / "LINE1.dat", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    const std::string good = "\r\n d=     1   24.700    3.850    8.200    2.750  440.125   31.400     OK";
    const std::string bad = "\r\n d=     1   24.700    9.890    8.200    2.750  440.125   31.400     NG";
    // Guards the subtraction below: with a shorter file the unsigned start position would wrap and
    // substr would throw.
    ASSERT_GE(text.size(), good.size() + bad.size());
    // Only the end of the file is compared, so whatever precedes the two records does not matter.
    // Each record begins with its line break, not ends with it.
    EXPECT_EQ(text.substr(text.size() - good.size() - bad.size()), good + bad);

    const auto& tones = speaker_recorded();
    // Two entries for the OK beep of the first cycle, then eight for the NG beep of the retest.
    ASSERT_EQ(tones.size(), 2u + 8u);
    const unsigned ng[] = {2100, 0, 500, 0, 2100, 0, 500, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(tones[2 + i].hz, ng[i]);
}

} // namespace
