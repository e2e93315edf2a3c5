// A change reaches every waiter registered at that moment; a waiter
// registers before it lets go of the caller's lock, so a change made under
// that lock after the caller looked is never missed.
#include "benchsrv/wait_set.h"

#include "platform/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

namespace {

// Without a descriptor for the eventfd (the process is out of them) a
// waiter cannot be told of a change and looks again this often.
constexpr double NO_EVENTFD_RETRY_MS = 50;

} // namespace

wait_set::outcome wait_set::wait(std::unique_lock<std::mutex>& held, double deadline_ms, int client_fd)
{
    double left = deadline_ms - clock_real_ms();
    if (left <= 0)
        return timed_out;
    const int event = eventfd(0, EFD_CLOEXEC);
    if (event >= 0) {
        std::lock_guard lock(mutex_);
        waiters_.insert(event);
    } else {
        left = std::min(left, NO_EVENTFD_RETRY_MS);
    }
    held.unlock();
    pollfd p[2] = {{client_fd, POLLRDHUP, 0}, {event, POLLIN, 0}};
    const int timeout = static_cast<int>(std::min(std::ceil(left), static_cast<double>(INT_MAX)));
    int rc;
    do
        rc = poll(p, 2, timeout);
    while (rc < 0 && errno == EINTR);
    if (event >= 0) {
        std::lock_guard lock(mutex_);
        waiters_.erase(event);
        close(event);
    }
    held.lock();
    if (client_fd >= 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return hung_up;
    return clock_real_ms() >= deadline_ms ? timed_out : changed;
}

void wait_set::notify_all()
{
    std::lock_guard lock(mutex_);
    const uint64_t one = 1;
    for (const int event : waiters_)
        [[maybe_unused]] ssize_t n = write(event, &one, sizeof one);
}
