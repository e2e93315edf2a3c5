// The trace: line format, a closed or unwritable trace, escaping.
#include "platform/clock.h"
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// At scale 0 the clock moves only by waits, so the sleep takes no real time and gives all three
// lines the same exact stamp, 1500.250.
TEST(Trace, LinesHoldTimeEventAndTabSeparatedArguments)
{
    const std::string path = testing::TempDir() + "m2-trace-test.txt";
    std::string error;
    ASSERT_TRUE(trace_open(path, error)) << error;
    clock_set_scale(0);
    clock_sleep_ms(1500.25);
    trace_event("out8", {trace_hex(0x301, 3), trace_hex(2, 2)});
    trace_event("gpib-send", {"5", "VOLT 24.7;CURR 0.01", "0"});
    trace_event("nosound", {});
    // Also leaves the trace off, which the next test expects when both run in one process.
    trace_close();

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1500.250\tout8\t0x301\t0x02\n"
                          "1500.250\tgpib-send\t5\tVOLT 24.7;CURR 0.01\t0\n"
                          "1500.250\tnosound\n");
}

TEST(Trace, ClosedTraceWritesNothingAndBadPathIsReported)
{
    EXPECT_FALSE(trace_enabled());
    trace_event("delay", {"5"}); // must not crash
    std::string error;
    EXPECT_FALSE(trace_open("/nonexistent/dir/trace.txt", error));
    EXPECT_NE(error.find("/nonexistent/dir/trace.txt"), std::string::npos);
}

// The explicit lengths let a NUL be part of the input; built from a plain literal, the string
// would end at it. The backslash is escaped too, so that a literal backslash in the data cannot be
// read as the start of an escape.
TEST(Trace, ControlCharactersAreEscaped)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"24.7\r\n", "24.7\\r\\n"},
        {std::string("a\tb\x1b", 4), "a\\x09b\\x1B"},
        {std::string("\0z", 2), "\\x00z"},
        {"back\\slash", "back\\x5Cslash"},
        {"VOLT 0;CURR 0", "VOLT 0;CURR 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trace_text(c.in.data(), c.in.size()), c.out);
}

} // namespace
