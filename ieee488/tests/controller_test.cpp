// The controller library over a scripted board: the talker's bytes, their EOI
// and the pauses before them are given per case, every write is recorded, so
// the termination, status and argument rules are checked apart from any bench.
#include "ieee488/start.h"

#include "ieee488/ieee488.h"
#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// One byte of the scripted talker. It is used up only when the sink is handed it; a byte whose
// pause is too long stays in place for a later read.
struct scripted_byte {
    unsigned char value;
    bool eoi;
    double after_ms; // pause before the byte
};

// The scripted board's state: what the talker will send and what was done.
struct script_state {
    // Not cut down as it is read: next alone marks the position, so a second ENTER goes on where
    // the first one stopped.
    std::vector<scripted_byte> talker;
    std::size_t next = 0;
    std::vector<std::pair<int, std::string>> writes;
    // Returned by every write until a test changes it. The write is recorded first, so a failed
    // one still shows in writes and log.
    board_status write_result = board_status::ok;
    std::vector<int> cleared_at;
    int reads = 0;
    std::vector<std::string> log; // device clears, writes and dropped connections, in order
    board_status clear_result = board_status::ok;
};
// The board's functions capture nothing, so they share this one object. Each test gets a fresh one
// from SetUp, and the table tests reset it for each case.
script_state script;

// Plays the talker into the sink until the sink says stop or the bytes run out. The timeout is
// measured anew for each byte, so a long reply may take far longer than one timeout in all.
board_status scripted_read(int, board_sink sink, void* context, transfer& t)
{
    const double timeout_ms = t.timeout_ms();
    ++script.reads;
    for (; script.next < script.talker.size(); ++script.next) {
        const auto& b = script.talker[script.next];
        // Strictly greater: with a timeout of 10000 ms a pause of 10000 is waited and its byte
        // delivered, while 10001 ends the read.
        if (b.after_ms > timeout_ms)
            break;
        clock_sleep_ms(b.after_ms);
        // The sink returns false on the byte that ends the reading. That byte has been taken, and
        // the return skips the loop's own increment, so next is moved on by hand.
        if (!sink(context, b.value, b.eoi)) {
            ++script.next;
            return board_status::ok;
        }
    }
    // Reached after a pause that is too long as well as at the end of the script; either way the
    // reader has waited one full timeout since the last byte. With an empty talker this wait is
    // the whole read.
    clock_sleep_ms(timeout_ms);
    return board_status::timeout;
}

// The members are filled by position, so their order here must stay that of gpib_board.
const gpib_board scripted_board = {
    "scripted",
    false,
    [](const board_config&, std::string&) { return true; },
    [] {},
    [](int own, transfer&) {
        script.cleared_at.push_back(own);
        return board_status::ok;
    },
    [](int address, const unsigned char* data, std::size_t length, transfer&) {
        // Copied by length, not up to a NUL, so the comparison sees exactly the bytes handed over,
        // the closing LF included. The address is the one the board was given, which a RESOURCEn
        // entry may have changed.
        script.writes.emplace_back(address, std::string(reinterpret_cast<const char*>(data), length));
        script.log.push_back("write " + std::to_string(address));
        return script.write_result;
    },
    scripted_read,
    [](int address, transfer&) {
        script.log.push_back("clear " + std::to_string(address));
        return script.clear_result;
    },
    nullptr,
    [] { script.log.push_back("drop"); },
};

// Turns text into talker bytes. The pause goes before every byte, not once before the text: five
// bytes at 9000 ms take 45000 ms. EOI, when asked for, comes with the last byte alone.
std::vector<scripted_byte> bytes(const std::string& text, bool eoi_on_last = false, double pause_ms = 0)
{
    std::vector<scripted_byte> out;
    for (std::size_t i = 0; i < text.size(); ++i)
        out.push_back({static_cast<unsigned char>(text[i]), eoi_on_last && i + 1 == text.size(), pause_ms});
    return out;
}

// Joins pieces with different EOI or pauses into one talker, as in a "12" sent at once followed by
// a "3" after a long pause.
std::vector<scripted_byte> operator+(std::vector<scripted_byte> a, const std::vector<scripted_byte>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every notice text in the order given, so a test can match both the count and the wording.
std::vector<std::string> notices;

// Thrown by the tests' exit handler in place of ending the process; it carries the exit status to
// the test's catch.
struct exited {
    int status;
};

class Controller : public testing::Test {
protected:
    void SetUp() override
    {
        // The tests compare elapsed times exactly, down to waits of 45 s, and depend on this scale
        // for it.
        clock_set_scale(0);
        script = script_state{};
        notices.clear();
        // Set before the board is started, so a notice given during the start is collected too.
        notice_set_sink([](const std::string& text) { notices.push_back(text); });
        board_config config;
        std::string error;
        // An untouched config: the cases below rely on its timeout of 10 s. A test that needs
        // other settings calls this again with its own config.
        ASSERT_TRUE(ieee488_start_board(scripted_board, config, error)) << error;
    }
    void TearDown() override
    {
        // Stopped while the sink is still set, so whatever the stop reports goes to the list and
        // not elsewhere.
        ieee488_stop();
        notice_set_sink(nullptr);
    }
};

// LF ends a reply and is taken but not stored; CR is dropped wherever it stands; EOI ends the
// reply after its byte, which is stored unless it is CR or LF; a full count ends it with the next
// byte still unread.
TEST_F(Controller, ReadEndsAsTheTerminationRulesSay)
{
    struct Case {
        const char* name;
        std::vector<scripted_byte> talker;
        int16_t count;
        const char* stored;
        int16_t status;
        // The sum of the waits. A "3" and an LF that each come after 10000 ms give 20000; had the
        // pause been 10001, the read would give up after one wait of 10000 with only "12" stored.
        double elapsed_ms;
        // Counts what left the talker, dropped bytes included: "24.7", CR and LF make 6 for 4
        // stored characters. It also shows that nothing beyond the end of the reply was swallowed.
        std::size_t bytes_taken;
    } cases[] = {
        {"LF ends, not stored; CR dropped", bytes("24.7\r\n99\n"), 80, "24.7", 0, 0, 6},
        {"LF with EOI is not stored", bytes("1.5\n", true), 80, "1.5", 0, 0, 4},
        {"CR inside is dropped", bytes("1\r2\n"), 80, "12", 0, 0, 4},
        {"EOI ends and is stored", bytes("123", true) + bytes("45\n"), 80, "123", 0, 0, 3},
        {"CR with EOI ends, dropped", bytes("7") + bytes("\r", true) + bytes("8\n"), 80, "7", 0, 0, 2},
        {"count ends", bytes("12345\n"), 3, "123", 0, 0, 3},
        {"count ends before a CR is seen", bytes("12\r\n"), 2, "12", 0, 0, 2},
        {"count 0 reads nothing", bytes("1\n"), 0, "", 0, 0, 0},
        {"pause longer than the timeout keeps what came", bytes("12") + bytes("3\n", false, 10001), 80, "12", 8,
         10000, 2},
        {"pauses of exactly the timeout are waited", bytes("12") + bytes("3\n", false, 10000), 80, "123", 0, 20000,
         4},
        {"silent talker", {}, 80, "", 8, 10000, 0},
        {"slow but steady talker", bytes("4.25\n", false, 9000), 80, "4.25", 0, 45000, 5},
    };
    for (const auto& c : cases) {
        // Resets the script but not the library, so a case that follows a failed read begins with
        // a device clear of address 22. The scripted clear takes no time and no talker bytes, so
        // the expected numbers hold.
        script = script_state{};
        script.talker = c.talker;
        char buffer[81];
        // Filled with a visible character, so the string comparison passes only if ENTER wrote the
        // closing NUL itself, even for a count of 0.
        std::memset(buffer, 'X', sizeof buffer);
        // Values that no case expects, so an output left unset would show.
        int16_t length = -1, status = -1;
        const double start = clock_now_ms();
        const int16_t result = IEEE488_ENTER(buffer, c.count, length, 22, status);
        EXPECT_STREQ(buffer, c.stored) << c.name;
        EXPECT_EQ(length, static_cast<int16_t>(std::strlen(c.stored))) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(result, c.status) << c.name;
        EXPECT_DOUBLE_EQ(clock_now_ms() - start, c.elapsed_ms) << c.name;
        EXPECT_EQ(script.next, c.bytes_taken) << c.name;
    }
}

TEST_F(Controller, FullBufferIsClosedByANulAfterCountCharacters)
{
    // More digits than the count allows, so the count and not the LF has to end the read.
    script.talker = bytes(std::string(100, '7') + "\n");
    // Index 0 to 79 for the text, 80 for the NUL and 81 as a guard that must keep its X.
    char buffer[82];
    std::memset(buffer, 'X', sizeof buffer);
    int16_t length = 0, status = 0;
    IEEE488_ENTER(buffer, 80, length, 22, status);
    EXPECT_EQ(length, 80);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(buffer), std::string(80, '7'));
    EXPECT_EQ(buffer[81], 'X') << "nothing written past count + 1";
}

// A count of -1 sends the text up to its NUL, 0 sends the LF alone, and a positive count sends
// that many leading characters.
TEST_F(Controller, SendAppendsLfAndCountsAsAsked)
{
    std::string long_text;
    // The numbers make each piece differ, so a lost, doubled or swapped part of a long message
    // would change the text.
    for (int n = 0; long_text.size() < 5000; ++n)
        long_text += "VOLT " + std::to_string(n) + ";";
    struct Case {
        const char* text;
        int16_t count;
        std::string on_wire;
    } cases[] = {
        {"VOLT 24.7;CURR 0.01", -1, "VOLT 24.7;CURR 0.01\n"},
        {"OUTP ON", 4, "OUTP\n"},
        {"", -1, "\n"},
        {"f1r0s1", 0, "\n"},
        {long_text.c_str(), 254, long_text.substr(0, 254) + "\n"}, // text and LF just fill 255 bytes
        {long_text.c_str(), 255, long_text.substr(0, 255) + "\n"},
        {long_text.c_str(), 256, long_text.substr(0, 256) + "\n"},
        {long_text.c_str(), -1, long_text + "\n"},
    };
    for (const auto& c : cases) {
        script = script_state{};
        int16_t status = -1;
        EXPECT_EQ(IEEE488_SEND(5, c.text, c.count, status), 0) << c.text;
        EXPECT_EQ(status, 0);
        // Text and LF have to arrive in a single write, even for more than 5000 bytes; an LF sent
        // by itself would be a second message to the instrument.
        ASSERT_EQ(script.writes.size(), 1u);
        EXPECT_EQ(script.writes[0].first, 5);
        EXPECT_EQ(script.writes[0].second, c.on_wire);
    }
}

TEST_F(Controller, FailedSendGivesStatus8AndANotice)
{
    for (board_status failure : {board_status::no_listener, board_status::timeout, board_status::failed}) {
        // Only the result changes from turn to turn; the script is not reset, so the writes of all
        // three turns add up for the check after the loop.
        script.write_result = failure;
        int16_t status = 0;
        EXPECT_EQ(IEEE488_SEND(7, "?", -1, status), 8);
        EXPECT_EQ(status, 8);
    }
    EXPECT_EQ(script.writes.size(), 3u) << "each send goes out once, no retries";
    // Guards the two indexes below. Notices come in the order of the failures listed: no listener
    // first, then the timeout.
    ASSERT_GE(notices.size(), 2u);
    EXPECT_NE(notices[0].find("nobody listens at address 7"), std::string::npos) << notices[0];
    EXPECT_NE(notices[1].find("took no byte within 10 s"), std::string::npos) << notices[1];
}

TEST_F(Controller, BadArgumentsGiveStatus8WithoutTouchingTheBoard)
{
    // A length of 5 makes it visible that ENTER sets it to 0 even when it refuses the call.
    int16_t status = 0, length = 5;
    EXPECT_EQ(IEEE488_SEND(5, nullptr, -1, status), 8);
    EXPECT_EQ(status, 8);
    status = 0;
    EXPECT_EQ(IEEE488_SEND(5, "VOLT 1", -2, status), 8);
    EXPECT_EQ(status, 8);
    status = 0;
    // One past 30, the highest primary address on the bus.
    EXPECT_EQ(IEEE488_SEND(31, "VOLT 1", -1, status), 8);
    EXPECT_EQ(status, 8);
    EXPECT_TRUE(script.writes.empty());

    status = 0;
    EXPECT_EQ(IEEE488_ENTER(nullptr, 80, length, 22, status), 8);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(status, 8);
    char buffer[4] = "abc";
    length = 5;
    status = 0;
    // With a negative count there is no telling whether even one NUL fits, so the buffer keeps its
    // text while length and status are still set.
    EXPECT_EQ(IEEE488_ENTER(buffer, -1, length, 22, status), 8);
    EXPECT_STREQ(buffer, "abc") << "a buffer of unknown size is left alone";
    EXPECT_EQ(length, 0);
    status = 0;
    // Here the buffer and count are good and only the address is wrong, so the buffer is closed as
    // an empty string.
    EXPECT_EQ(IEEE488_ENTER(buffer, 3, length, -1, status), 8);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(script.reads, 0);
    // One for each refused call: three sends and three enters.
    EXPECT_EQ(notices.size(), 6u);
}

TEST_F(Controller, NothingGoesOutBeforeTheLibraryIsStarted)
{
    // Undoes the start made by SetUp, which leaves the library as a program finds it before
    // starting it.
    ieee488_stop();
    EXPECT_TRUE(ieee488_board_is_simulated());
    int16_t status = 0, length = 3;
    char buffer[8] = "old";
    EXPECT_EQ(IEEE488_SEND(5, "OUTP ON", -1, status), 8);
    EXPECT_EQ(IEEE488_ENTER(buffer, 7, length, 5, status), 8);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(length, 0);
    IEEE488_INITIALIZE(16, 0);
    EXPECT_TRUE(script.writes.empty());
    EXPECT_TRUE(script.cleared_at.empty());
    // One each from the send, the enter and the initialize.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_NE(notices[0].find("before the GPIB library was started"), std::string::npos);
}

TEST_F(Controller, InitializeClearsTheInterfaceAtTheOwnOrForcedAddress)
{
    EXPECT_FALSE(ieee488_board_is_simulated());
    IEEE488_INITIALIZE(16, 0);
    IEEE488_INITIALIZE(16, 1); // not a system controller: no IFC
    board_config forced;
    // Takes the place of the 16 that the caller passes to INITIALIZE.
    forced.forceaddr = 21;
    std::string error;
    ASSERT_TRUE(ieee488_start_board(scripted_board, forced, error));
    IEEE488_INITIALIZE(16, 0);
    // Three calls but two clears: 16 from the first, none from the level 1 call, and 21 from the
    // forced one.
    EXPECT_EQ(script.cleared_at, (std::vector<int>{16, 21}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("level 1 is not supported"), std::string::npos);
}

// A supply's own watchdog, named in IEEE488.INI: armed once, right after the
// interface clear; nothing is sent without it.
TEST_F(Controller, InitializeArmsTheSupplysWatchdogWhenOneIsNamed)
{
    // The config from SetUp names no watchdog, so this call shows that INITIALIZE by itself writes
    // nothing.
    IEEE488_INITIALIZE(16, 0);
    EXPECT_TRUE(script.writes.empty());
    board_config armed;
    armed.watchdog_address = 5;
    armed.watchdog = "OUTP:PROT:WDOG:DEL 600;:OUTP:PROT:WDOG ON";
    std::string error;
    ASSERT_TRUE(ieee488_start_board(scripted_board, armed, error));
    // Emptied after the second start, so the log holds only what the INITIALIZE below does.
    script.log.clear();
    IEEE488_INITIALIZE(16, 0);
    ASSERT_EQ(script.writes.size(), 1u);
    // The watchdog text gets its closing LF just as a text given to SEND does.
    EXPECT_EQ(script.writes[0], std::make_pair(5, std::string("OUTP:PROT:WDOG:DEL 600;:OUTP:PROT:WDOG ON\n")));
    ASSERT_GE(script.log.size(), 1u);
    EXPECT_EQ(script.log.back(), "write 5") << "the watchdog is armed after the interface clear";
    EXPECT_TRUE(notices.empty());
}

TEST_F(Controller, TransfersAreTraced)
{
    const std::string path = testing::TempDir() + "m2-gpib-trace.txt";
    std::string error;
    ASSERT_TRUE(trace_open(path, error)) << error;
    // Fourteen bytes at 5 ms each take 70 ms, which is the time on the first gpib-enter line: a
    // transfer is stamped when it ends. The second read finds no bytes left and adds 10000 ms.
    script.talker = bytes("+2.47000E+01\r\n", false, 5);
    int16_t status = 0, length = 0;
    char buffer[81];
    IEEE488_INITIALIZE(16, 0);
    IEEE488_SEND(22, "f1r0s1", -1, status);
    // Affects writes only; the reads below still get their bytes.
    script.write_result = board_status::no_listener;
    // A tab separates the fields of a trace line, so one inside the text has to come out as \x09
    // or the line would gain a field.
    IEEE488_SEND(5, "OUTP\tON", -1, status);
    IEEE488_ENTER(buffer, 80, length, 22, status);
    IEEE488_ENTER(buffer, 80, length, 22, status);
    trace_close();
    // The transfers' lines; the notices between them have tests of their own.
    std::ifstream in(path);
    std::stringstream text;
    for (std::string line; std::getline(in, line);)
        if (line.find("\tnotice\t") == std::string::npos)
            text << line << '\n';
    EXPECT_EQ(text.str(), "0.000\tgpib-init\t16\t0\n"
                          "0.000\tgpib-send\t22\tf1r0s1\t0\n"
                          "0.000\tgpib-send\t5\tOUTP\\x09ON\t8\n"
                          "70.000\tgpib-enter\t22\t+2.47000E+01\t0\n"
                          "10070.000\tgpib-enter\t22\t\t8\n");
}

// A failed transfer leaves no connection behind, and the next transfer to an
// address whose read failed begins with a device clear of it; nothing of
// this happens while transfers succeed.
TEST_F(Controller, AFailedReadDropsTheConnectionAndClearsItsDeviceBeforeItsNextTransfer)
{
    script.talker = bytes("1.5\n");
    int16_t status = 0, length = 0;
    char buffer[81];
    IEEE488_ENTER(buffer, 80, length, 22, status); // answered
    IEEE488_SEND(22, "?", -1, status);
    EXPECT_EQ(script.log, (std::vector<std::string>{"write 22"}));
    script.log.clear();

    // The first read used up the talker, so this one waits out its timeout and fails.
    IEEE488_ENTER(buffer, 80, length, 22, status); // silent: fails
    EXPECT_EQ(status, 8);
    // Another address in between: its send goes out without a clear, and the clear owed to 22
    // stays owed.
    IEEE488_SEND(5, "OUTP OFF", -1, status);
    IEEE488_SEND(22, "f1r0s1", -1, status);
    IEEE488_SEND(22, "?", -1, status);
    // The second send to 22 has no clear before it, as one successful clear settles the failed
    // read.
    EXPECT_EQ(script.log, (std::vector<std::string>{"drop", "write 5", "clear 22", "write 22", "write 22"}));

    script.log.clear();
    script.write_result = board_status::timeout;
    IEEE488_SEND(5, "OUTP ON", -1, status);
    EXPECT_EQ(script.log, (std::vector<std::string>{"write 5", "drop"})) << "a failed send clears nothing";
}

// A clear that fails leaves the device holding what it held: the transfer
// it came before is not made, and the next one clears first again.
TEST_F(Controller, ATransferWhoseDeviceClearFailedIsNotMade)
{
    int16_t status = 0, length = 0;
    char buffer[81];
    IEEE488_ENTER(buffer, 80, length, 22, status); // silent: fails
    script.log.clear();
    script.clear_result = board_status::timeout;
    EXPECT_EQ(IEEE488_SEND(22, "?", -1, status), 8);
    // The reply is ready before the clear fails again, so the empty buffer below shows that no
    // read was tried.
    script.talker = bytes("1.5\n");
    EXPECT_EQ(IEEE488_ENTER(buffer, 80, length, 22, status), 8);
    EXPECT_STREQ(buffer, "");
    script.clear_result = board_status::ok;
    EXPECT_EQ(IEEE488_ENTER(buffer, 80, length, 22, status), 0);
    EXPECT_STREQ(buffer, "1.5");
    // Two failed clears, each followed by a dropped connection, then the good one. No write
    // appears, as the send was given up at its clear.
    EXPECT_EQ(script.log, (std::vector<std::string>{"clear 22", "drop", "clear 22", "drop", "clear 22"}));
}

// The safe state's transfers, run by a stop, have a deadline of their own:
// a silent supply holds each for 1 s, not for TIMEOUT (10 s).
TEST_F(Controller, TheSafeStatesTransfersTakeAtMostASecond)
{
    process_set_exit_handler([](int status) { throw exited{status}; });
    // Static because the function handed to process_on_stop captures nothing and still has to pass
    // its result out.
    static double took_ms = 0;
    process_on_stop([] {
        int16_t status = 0, length = 0;
        char buffer[81];
        const double start = clock_now_ms();
        IEEE488_ENTER(buffer, 80, length, 5, status);
        took_ms = clock_now_ms() - start;
    });
    // Only records the request. The check on the next line acts on it: it runs the stop function
    // above and then the exit handler, which throws.
    process_request_stop(SIGTERM);
    EXPECT_THROW(process_check_stop(), exited);
    EXPECT_DOUBLE_EQ(took_ms, 1000);
    // Back to the default handler before going on, as the rest of the test runs outside a stop.
    process_set_exit_handler(nullptr);
    const double start = clock_now_ms();
    int16_t status = 0, length = 0;
    char buffer[81];
    // The same address as in the stop, so the two waits differ only in the deadline. The device
    // clear owed after the failed read takes no time on this board.
    IEEE488_ENTER(buffer, 80, length, 5, status);
    EXPECT_DOUBLE_EQ(clock_now_ms() - start, 10000) << "outside a stop, TIMEOUT holds";
}

TEST_F(Controller, StopRequestIsActedUponBeforeATransfer)
{
    process_set_exit_handler([](int status) { throw exited{status}; });
    int16_t status = 0, length = 0;
    char buffer[81];
    for (int transfer = 0; transfer < 2; ++transfer) {
        // Requested anew in each turn, since the first transfer has already used up the earlier
        // request.
        process_request_stop(SIGTERM);
        try {
            if (transfer == 0)
                IEEE488_SEND(5, "OUTP ON", -1, status);
            else
                IEEE488_ENTER(buffer, 80, length, 22, status);
            // Reached only if the transfer returned, as the exit handler throws out of the call.
            ADD_FAILURE() << "a pending stop must end the transfer";
        } catch (const exited& e) {
            // The usual exit status of a process ended by a signal, 128 plus the signal's number.
            EXPECT_EQ(e.status, 128 + SIGTERM);
        }
    }
    // Both transfers looked for the stop first: nothing was written and no read was begun.
    EXPECT_TRUE(script.writes.empty());
    EXPECT_EQ(script.reads, 0);
    process_set_exit_handler(nullptr);
}

} // namespace

namespace {

// RESOURCEn = GPIB::N: the board, at bus address N; every rule after a
// failure follows the address as the station names it.
TEST_F(Controller, AGpibResourceSendsToItsBusAddress)
{
    board_config config;
    // Address 22 is moved to bus address 3, and 5 is named in the long form but stays 5. Address 2
    // has no entry and keeps its own number.
    config.resources = {{22, "GPIB::3"}, {5, "GPIB0::5::INSTR"}};
    std::string error;
    ASSERT_TRUE(ieee488_start_board(scripted_board, config, error)) << error;
    int16_t status = -1, length = -1;
    IEEE488_SEND(22, "f1r0s1", -1, status);
    IEEE488_SEND(5, "OUTP OFF", -1, status);
    IEEE488_SEND(2, "FN5", -1, status);
    char reply[81];
    // The talker is empty, so this read fails and a device clear is owed to station address 22,
    // which is bus address 3.
    IEEE488_ENTER(reply, 80, length, 22, status); // nothing: a failed read
    EXPECT_EQ(status, 8);
    IEEE488_SEND(22, "?", -1, status);
    const std::vector<std::pair<int, std::string>> expected = {
        {3, "f1r0s1\n"}, {5, "OUTP OFF\n"}, {2, "FN5\n"}, {3, "?\n"}};
    EXPECT_EQ(script.writes, expected);
    EXPECT_EQ(script.log.back(), "write 3");
    EXPECT_NE(std::find(script.log.begin(), script.log.end(), "clear 3"), script.log.end())
        << "the device clear after the failed read goes to bus address 3";
}

// IDNn: *IDN? asked of each address with a pattern, the reply matched in
// either case with * and ?; a mismatch or no reply names the address, the
// pattern and the reply.
TEST_F(Controller, IdentitiesAreCheckedAgainstTheirPatterns)
{
    // The pattern has to cover the whole reply without its line end: "M2 BENCH" does not match "M2
    // BENCH,MULTIMETER", while "M2*" would. A ? stands for one character, here the 0 of the third
    // field.
    struct Case {
        std::map<int, std::string> identities;
        std::string talker;
        bool started;
        // A part of the error text to look for, not all of it; used only where the check is
        // expected to fail.
        const char* message;
    } cases[] = {
        {{}, "", true, ""},
        {{{22, "m2 bench,multimeter,?,1"}}, "M2 BENCH,MULTIMETER,0,1\r\n", true, ""},
        {{{22, "*,34401A,*"}}, "M2 BENCH,MULTIMETER,0,1\r\n",
         false, "IEEE488.INI IDN22 = *,34401A,*: address 22 is \"M2 BENCH,MULTIMETER,0,1\", which does not match"},
        {{{5, "M2*"}}, "", false, "IEEE488.INI IDN5 = M2*: address 5 did not answer *IDN?"},
        {{{22, "M2 BENCH"}}, "M2 BENCH,MULTIMETER\n", false, "is \"M2 BENCH,MULTIMETER\", which does not match"},
    };
    for (const auto& c : cases) {
        script = script_state{};
        script.talker = bytes(c.talker);
        board_config config;
        config.identities = c.identities;
        std::string error;
        // Started again for each case, since the patterns come in with the config.
        ASSERT_TRUE(ieee488_start_board(scripted_board, config, error)) << error;
        EXPECT_EQ(ieee488_check_identities(error), c.started) << c.message;
        if (!c.started) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
        // One query for each address with a pattern, also when the reply is wrong or missing, so a
        // failed check does not ask twice.
        EXPECT_EQ(script.writes.size(), c.identities.size()) << "nothing sent without a pattern";
        for (const auto& [address, text] : script.writes)
            EXPECT_EQ(text, "*IDN?\n");
    }
}

} // namespace
