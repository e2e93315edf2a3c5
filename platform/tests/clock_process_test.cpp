// The station clock (virtual, accelerated) and the stop and exit sequence.
#include "platform/clock.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

struct exited {
    int status;
};

[[noreturn]] void throw_exit(int status) { throw exited{status}; }

std::vector<std::string> calls;

TEST(Clock, VirtualTimeMovesOnlyByWaits)
{
    clock_set_scale(0);
    EXPECT_TRUE(clock_is_virtual());
    EXPECT_EQ(clock_now_ms(), 0);
    clock_sleep_ms(62000);
    clock_advance_ms(0.5);
    clock_sleep_ms(-5);
    EXPECT_DOUBLE_EQ(clock_now_ms(), 62000.5);
    clock_reset();
    EXPECT_EQ(clock_now_ms(), 0);
}

TEST(Clock, AcceleratedClockScalesRealWaits)
{
    clock_set_scale(0.001);
    clock_sleep_ms(20000); // 20 ms of real time
    EXPECT_GE(clock_now_ms(), 20000);
    clock_set_scale(1);
    EXPECT_FALSE(clock_is_virtual());
}

// A slow clock makes long real waits; each one must still sleep, not spin,
// until the stop request ends it.
TEST(Clock, VeryLongRealWaitSleeps)
{
    process_set_exit_handler(throw_exit);
    clock_set_scale(1e12);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        process_request_stop(SIGTERM);
    });
    const std::clock_t cpu = std::clock();
    EXPECT_THROW(clock_sleep_ms(1e6), exited);
    const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    stopper.join();
    clock_set_scale(1);
    EXPECT_LT(cpu_ms, 50) << "the wait used the processor";
}

TEST(Process, StopRunsSafeStateThenRestoreThenExitsWithSignalStatus)
{
    clock_set_scale(0);
    process_set_exit_handler(throw_exit);
    calls.clear();
    process_on_stop([] { calls.push_back("safe"); });
    process_on_exit([] { calls.push_back("restore"); });

    process_check_stop(); // nothing pending: returns
    EXPECT_TRUE(calls.empty());

    process_request_stop(SIGTERM);
    EXPECT_TRUE(process_stop_requested());
    try {
        clock_sleep_ms(5000);
        FAIL() << "a pending stop must end the wait";
    } catch (const exited& e) {
        EXPECT_EQ(e.status, 128 + SIGTERM);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"safe", "restore"}));
    EXPECT_FALSE(process_stop_requested());
}

// Every signal whose default would end or suspend the station in the middle
// of a test, the supply on, is a stop with the safe state: Ctrl+C's SIGINT,
// SIGQUIT and SIGTSTP as kill sends them, the timers' and resource limits'
// signals, the user and real-time signals. SIGPIPE is ignored instead.
TEST(Process, EveryStopSignalIsCaughtAndStopsWithTheSafeState)
{
    process_catch_stop_signals();
    process_set_exit_handler(throw_exit);
    std::vector<int> stops = {SIGTERM, SIGHUP,  SIGINT, SIGQUIT, SIGTSTP, SIGUSR1,   SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT};
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        stops.push_back(signo);
    struct sigaction pipe_action {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN) << "SIGPIPE must leave a failed write to its writer";
    for (int signo : stops) {
        SCOPED_TRACE(strsignal(signo));
        struct sigaction installed {};
        ASSERT_EQ(sigaction(signo, nullptr, &installed), 0);
        ASSERT_NE(installed.sa_handler, SIG_DFL) << "not caught: its default would end or stop the station";
        ASSERT_NE(installed.sa_handler, SIG_IGN);

        calls.clear();
        process_on_stop([] { calls.push_back("safe"); });
        process_on_exit([] { calls.push_back("restore"); });
        ASSERT_EQ(raise(signo), 0);
        EXPECT_TRUE(process_stop_requested());
        try {
            process_check_stop();
            ADD_FAILURE() << "a pending stop must exit";
        } catch (const exited& e) {
            EXPECT_EQ(e.status, 128 + signo);
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"safe", "restore"}));
    }
}

// The handler interrupts code that may be about to read errno: once the wake
// pipe is full its write fails, and that must not show.
TEST(Process, StopRequestLeavesErrnoAsItWas)
{
    process_set_exit_handler(throw_exit);
    process_wake_fd();
    for (int n = 0; n < 100000; ++n)
        process_request_stop(SIGHUP);
    errno = EDOM;
    process_request_stop(SIGHUP);
    EXPECT_EQ(errno, EDOM);
    EXPECT_THROW(process_check_stop(), exited);
}

TEST(Process, ExitRunsRestoreHooksOnce)
{
    process_set_exit_handler(throw_exit);
    calls.clear();
    process_on_exit([] { calls.push_back("restore"); });
    EXPECT_THROW(process_exit(255), exited);
    EXPECT_THROW(process_exit(1), exited);
    EXPECT_EQ(calls.size(), 1u);
}

} // namespace
