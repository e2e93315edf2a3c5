// The fixture of the station tests: a fresh headless console and virtual
// clock, the speaker recorder, zeroed globals, and an exit that throws the
// status instead of ending the test program.
#pragma once

#include "console/console.h"
#include "console/headless.h"
#include "console/start.h"
#include "lib/testmain.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

struct exit_called {
    int status;
};

inline void throw_exit(int status) { throw exit_called{status}; }

inline void reset_globals()
{
    for (testdata& item : td)
        item = testdata{};
    ts = st_teststate{};
    fp = nullptr;
}

class StationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        console_start_headless();
        console_reset();
        clock_set_scale(0);
        speaker_use_recorder();
        process_set_exit_handler(throw_exit);
        reset_globals();
    }

    void TearDown() override { process_set_exit_handler(nullptr); }
};

// Checks the characters of columns x1.. of row y and, for each, its attribute.
inline void expect_span(int x1, int y, const std::string& text, int attr)
{
    const int x2 = x1 + static_cast<int>(text.size()) - 1;
    EXPECT_EQ(screen_text(x1, x2, y), text) << "row " << y << " columns " << x1 << "-" << x2;
    for (int x = x1; x <= x2; ++x)
        EXPECT_EQ(screen_cell_at(x, y).attr, attr) << "row " << y << " column " << x;
}

// The characters of a whole row, 80 columns.
inline std::string row_text(int y) { return screen_text(1, SCREEN_COLS, y); }
