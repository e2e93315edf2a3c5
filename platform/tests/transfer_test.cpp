// A transfer against peers on a socket pair that never pause (a flood of
// digits as fast as the socket takes them) or never speak: the deadline, the
// byte budget and a stop each end it, however much the peer has ready; the
// safe state's own transfers, run by a stop, are not cut short by it.
#include "platform/transfer.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

// What a loaded machine may add to a wait that should end at once.
constexpr double SLACK_MS = 1000;

struct exited {
    int status;
};
[[noreturn]] void throw_exit(int status) { throw exited{status}; }

// A socket pair whose far end floods the near one with digits until the
// peer is destroyed, or stays silent.
class peer {
public:
    explicit peer(bool flood)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        if (flood)
            writer_ = std::thread([this] {
                const std::string digits(4096, '7');
                while (!done_)
                    if (send(fds_[1], digits.data(), digits.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
                        std::this_thread::yield();
            });
    }
    ~peer()
    {
        done_ = true;
        if (writer_.joinable())
            writer_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    int fd() const { return fds_[0]; }
    int far_fd() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> done_{false};
    std::thread writer_;
};

// Reads until the transfer ends: the bytes taken.
std::size_t read_to_end(transfer& t, int fd)
{
    std::size_t taken = 0;
    char buffer[512];
    std::string error;
    for (long n; (n = t.read_some(fd, buffer, sizeof buffer, error)) > 0;)
        taken += static_cast<std::size_t>(n);
    return taken;
}

TEST(Transfer, AFloodEndsAtTheDeadline)
{
    peer flood(true);
    const double start = clock_real_ms();
    transfer t(300, SIZE_MAX / 2);
    EXPECT_GT(read_to_end(t, flood.fd()), 0u);
    const double took = clock_real_ms() - start;
    EXPECT_EQ(t.ended(), transfer::end::timed_out);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 300 + SLACK_MS) << "a peer that always has bytes ready must not hold the read";
}

TEST(Transfer, AFloodEndsAtTheByteBudget)
{
    peer flood(true);
    const double start = clock_real_ms();
    transfer t(20000, 10000);
    const std::size_t taken = read_to_end(t, flood.fd());
    EXPECT_EQ(t.ended(), transfer::end::over_budget);
    EXPECT_GT(taken, 10000u);
    EXPECT_LE(taken, 10001u) << "no more is taken than the byte that shows the budget spent";
    EXPECT_LT(clock_real_ms() - start, SLACK_MS);
    // A drain takes only what is there: let the flood fill the socket first.
    int waiting = 0;
    for (const double until = clock_real_ms() + 5000; waiting <= 10001 && clock_real_ms() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ioctl(flood.fd(), FIONREAD, &waiting);
    }
    std::string drained, error;
    EXPECT_EQ(transfer(20000, 10000).drain(flood.fd(), drained, error), 0) << "a drain of a flood ends too";
    EXPECT_LE(drained.size(), 10001u);
}

TEST(Transfer, AStopEndsAWaitAtOnce)
{
    process_set_exit_handler(throw_exit);
    peer silent(false);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        process_request_stop(SIGTERM);
    });
    const double start = clock_real_ms();
    transfer t(20000);
    char byte;
    std::string error;
    EXPECT_EQ(t.read_some(silent.fd(), &byte, 1, error), 0);
    const double took = clock_real_ms() - start;
    stopper.join();
    EXPECT_EQ(t.ended(), transfer::end::stopped);
    EXPECT_LT(took, 100 + SLACK_MS);
    EXPECT_THROW(process_check_stop(), exited);
}

// The safe state runs inside the stop: its transfer reads the peer's answer
// although the stop is still pending.
TEST(Transfer, TheSafeStatesTransfersOutliveTheirStop)
{
    process_set_exit_handler(throw_exit);
    static peer* answering = nullptr;
    static std::string got;
    peer p(false);
    answering = &p;
    got.clear();
    process_on_stop([] {
        std::thread answer([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            send(answering->far_fd(), "0\n", 2, MSG_NOSIGNAL);
        });
        transfer t(2000);
        char buffer[8];
        std::string error;
        const long n = t.read_some(answering->fd(), buffer, sizeof buffer, error);
        answer.join();
        if (n > 0)
            got.assign(buffer, static_cast<std::size_t>(n));
    });
    process_request_stop(SIGTERM);
    EXPECT_THROW(process_check_stop(), exited);
    EXPECT_EQ(got, "0\n");
}

} // namespace
