// Blocking waits of the bench server's connection threads for a change that
// another thread makes (a message for an instrument, a device lock given
// up). Each waiter polls an eventfd of its own together with its client's
// socket, so a wait ends at the change, at its deadline or when the client
// hangs up, and costs nothing in between.
#pragma once

#include <mutex>
#include <set>

class wait_set {
public:
    enum outcome { changed, timed_out, hung_up };

    // Waits until notify_all(), `deadline_ms` (a clock_real_ms time) or the
    // hang-up of `client_fd` (-1: no client to watch). `held` guards what the
    // caller waits for: released during the wait, held again after it. A
    // caller looks at its state again after `changed`: it may be early.
    outcome wait(std::unique_lock<std::mutex>& held, double deadline_ms, int client_fd);

    void notify_all();

private:
    std::mutex mutex_;
    std::set<int> waiters_; // their eventfds
};
