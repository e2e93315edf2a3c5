// The port layer on the sim backend and on a failing backend: what reaches
// the bench, what is traced, and what happens to ports off the I/O card.
#include "dio/dio.h"
#include "dio/start.h"

#include "bench/bench.h"
#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Filled by the sink that SetUp installs and emptied before every test, so a test can check counts
// and positions from zero. It stands at namespace scope because the sink is a lambda without
// captures.
std::vector<std::string> notices;

// Bench, settings and notice sink outlive a single test, so they are reset on both sides of it.
// The ports are left closed here: some tests need them closed, or start them with a backend or
// settings of their own.
class Ports : public testing::Test {
protected:
    void SetUp() override
    {
        // The trace test compares whole lines, time stamp 0.000 included, and so depends on this
        // scale.
        clock_set_scale(0);
        settings_clear();
        bench_stop();
        notices.clear();
        notice_set_sink([](const std::string& text) { notices.push_back(text); });
    }
    void TearDown() override
    {
        // The ports stop before the bench behind them, and the sink goes last because its vector
        // still takes whatever notices the shutdown gives.
        dio_stop();
        bench_stop();
        settings_clear();
        notice_set_sink(nullptr);
    }
    // The handler setting must be in place before dio_start, which reads and checks it. A failed
    // ASSERT leaves just this helper, not the calling test.
    static void start(const char* handler = "0")
    {
        settings_set("bench", "handler", handler);
        std::string error;
        ASSERT_TRUE(dio_start(error)) << error;
        EXPECT_TRUE(dio_backend_is_simulated());
    }
};

TEST_F(Ports, WritesReachTheFixtureAndReadsTheHandler)
{
    start("0x01, 0x80, 0");
    outportb(0x301, 0x70);
    EXPECT_EQ(bench_inspect().fixture_low, 0x70);
    // A 16-bit write covers two ports, low byte first: of 0x1234, 0x34 goes to 0x301 and 0x12 to
    // 0x302.
    outport(0x301, 0x1234);
    EXPECT_EQ(bench_inspect().fixture_low, 0x34);
    EXPECT_EQ(bench_inspect().fixture_high, 0x12);
    outport(0x301, 0);
    EXPECT_EQ(bench_inspect().fixture_low, 0);
    EXPECT_EQ(bench_inspect().fixture_high, 0);
    // Successive reads take the handler's listed values in order.
    EXPECT_EQ(inportb(0x300), 0x01);
    EXPECT_EQ(inportb(0x300), 0x80);
    EXPECT_EQ(inportb(0x300), 0x00);
    EXPECT_TRUE(notices.empty());
}

TEST_F(Ports, AccessesAreTraced)
{
    const std::string path = testing::TempDir() + "m2-dio-trace.txt";
    std::string error;
    ASSERT_TRUE(trace_open(path, error)) << error;
    start("0x81");
    outportb(0x300, 0xFF);
    outportb(0x301, 0x02);
    outport(0x301, 0);
    inportb(0x300);
    // Closed before the file is read back, so that everything written is in it.
    trace_close();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "0.000\tout8\t0x300\t0xFF\n"
                          "0.000\tout8\t0x301\t0x02\n"
                          "0.000\tout16\t0x301\t0x0000\n"
                          "0.000\tin8\t0x300\t0x81\n");
}

TEST_F(Ports, PortsOffTheCardAreRefusedWithANotice)
{
    start();
    // A known non-zero value, so that a refused write that got through would show in the checks at
    // the end.
    outportb(0x301, 0x68);
    struct Case {
        const char* name;
        void (*access)();
    } cases[] = {
        {"byte write below", [] { outportb(0x2FF, 1); }},
        {"byte write above", [] { outportb(0x3F8, 1); }},
        {"16-bit write reaching 0x303", [] { outport(0x302, 0xFFFF); }},
        {"byte read", [] { EXPECT_EQ(inportb(0x378), 0); }},
    };
    for (const auto& c : cases) {
        // Emptied per case, so that the count below belongs to this access alone.
        notices.clear();
        c.access();
        ASSERT_EQ(notices.size(), 1u) << c.name;
        EXPECT_NE(notices[0].find("the I/O card has ports 0x300..0x302"), std::string::npos) << notices[0];
    }
    EXPECT_EQ(bench_inspect().fixture_low, 0x68);
    // The write at 0x302 would have put 0xFF here, on a port the card does have. Still 0 means
    // that an access partly off the card is refused whole.
    EXPECT_EQ(bench_inspect().fixture_high, 0);
}

TEST_F(Ports, ValueBeyond16BitsKeepsItsLowBitsWithANotice)
{
    start();
    // 0x12345 is cut to 0x2345, hence 0x45 in the low byte and 0x23 in the high one.
    outport(0x301, 0x12345);
    EXPECT_EQ(bench_inspect().fixture_low, 0x45);
    EXPECT_EQ(bench_inspect().fixture_high, 0x23);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(Ports, ClosedPortsRefuseAndReadAsNoSignal)
{
    // No start() in this test: with nothing open the backend counts as simulated, and the write
    // and the read below give one notice each.
    EXPECT_TRUE(dio_backend_is_simulated());
    outportb(0x301, 1);
    EXPECT_EQ(inportb(0x300), 0);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[0].find("before the ports were started"), std::string::npos);
}

TEST_F(Ports, UnknownBackendOrBadBenchIsAClearError)
{
    std::string error;
    settings_set("ports", "backend", "parallel");
    EXPECT_FALSE(dio_start(error));
    EXPECT_NE(error.find("PLATFORM.INI [ports] backend = parallel: unknown backend (known: sim"), std::string::npos)
        << error;
    // Upper case passes the backend lookup, as the error is now about the handler, whose 300 does
    // not fit in a byte.
    settings_set("ports", "backend", "SIM");
    settings_set("bench", "handler", "300");
    EXPECT_FALSE(dio_start(error));
    EXPECT_NE(error.find("[bench] handler"), std::string::npos) << error;
}

// A backend whose hardware has gone away.
const port_backend broken_backend = {
    "broken",
    false,
    [](std::string&) { return true; },
    [] {},
    [](unsigned, uint8_t, std::string& e) { return e = "link down", false; },
    [](unsigned, uint16_t, std::string& e) { return e = "link down", false; },
    [](unsigned, uint8_t& v, std::string& e) {
        v = 0x00;
        e = "link down";
        return false;
    },
    [](unsigned, uint16_t&, std::string& e) { return e = "link down", false; },
};

TEST_F(Ports, BackendFailuresAreNoticedAndReadsGiveNoSignal)
{
    std::string error;
    // Takes the backend table directly, without going through the settings.
    ASSERT_TRUE(dio_start_backend(broken_backend, error));
    EXPECT_FALSE(dio_backend_is_simulated());
    outportb(0x301, 0x02);
    outport(0x301, 0);
    EXPECT_FALSE(dio_last_write_taken());
    EXPECT_EQ(inportb(0x300), 0);
    // A read-back that fails never passes for the outputs at 0.
    EXPECT_EQ(dio_read_back16(0x301, 0), port_readback::ports_differ);
    // One notice for each of the four failed accesses; asking about the last write adds none.
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0], "ports: write of 0x02 to 0x301 failed: link down");
    EXPECT_EQ(notices[1], "ports: 16-bit write of 0x0000 at 0x301 failed: link down");
    EXPECT_EQ(notices[2], "ports: read of 0x300 failed: link down");
    EXPECT_EQ(notices[3], "ports: read-back of the outputs at 0x301 failed: link down");
}

} // namespace

namespace {

// Thrown by the exit handler in place of ending the process, so that the test can catch the exit
// status and go on.
struct stopped {
    int status;
};

TEST_F(Ports, StopRequestIsActedUponBeforeAnAccess)
{
    start("0x01");
    // Taken after start(), so that the comparison at the end covers the accesses alone.
    const auto before = bench_inspect();
    process_set_exit_handler([](int status) { throw stopped{status}; });
    const struct {
        const char* name;
        void (*access)();
    } cases[] = {
        {"byte write", [] { outportb(0x301, 0x70); }},
        {"16-bit write", [] { outport(0x301, 0x1234); }},
        {"byte read", [] { inportb(0x300); }},
    };
    for (const auto& c : cases) {
        // Requested anew for each case, because the access before it has already acted on its own
        // request.
        process_request_stop(SIGTERM);
        try {
            c.access();
            ADD_FAILURE() << c.name << ": a pending stop must come before the access";
        } catch (const stopped& e) {
            // 128 plus the signal number, the shell's convention: 143 for SIGTERM, which is 15.
            EXPECT_EQ(e.status, 128 + SIGTERM) << c.name;
        }
    }
    EXPECT_EQ(bench_inspect().fixture_low, before.fixture_low) << "no write may reach the fixture";
    EXPECT_EQ(bench_inspect().fixture_high, before.fixture_high) << "no write may reach the fixture";
    // TearDown does not reset this handler; left in place, it would throw into later tests.
    process_set_exit_handler(nullptr);
}

} // namespace
