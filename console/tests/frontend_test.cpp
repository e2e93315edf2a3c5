// Starting and stopping front ends where no terminal is at hand.
#include "console/console.h"
#include "console/headless.h"
#include "console/start.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Checks that a failed terminal start and a stop both leave a usable headless console.
TEST(Frontend, TerminalStartFailsClearlyWithoutATerminal)
{
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
        GTEST_SKIP() << "running on a terminal";
    std::string error;
    EXPECT_FALSE(console_start_terminal(error));
    EXPECT_NE(error.find("terminal"), std::string::npos) << error;
    console_reset();
    // With nothing queued, a headless getch throws instead of blocking, which shows the failed
    // start switched nothing over.
    EXPECT_THROW(getch(), console_no_input) << "still headless";
}

TEST(Frontend, StopLeavesAHeadlessConsoleWithItsModel)
{
    console_start_headless();
    console_reset();
    cputs("kept");
    console_stop();
    EXPECT_EQ(screen_text(1, 4, 1), "kept");
    // Low byte 0x61 is 'a'.
    console_push_key(0x1E61);
    EXPECT_EQ(getch(), 'a');
}

} // namespace
