// Bench times are station milliseconds (clock_now_ms); the server runs the
// station clock in real time, so a reply's ready time is a real-time wait.
// Deadlines come from the network side and are clock_real_ms values. A read
// for a talker with nothing to say waits for the next message sent to any
// instrument, since only a message makes a reply.
#include "benchsrv/bench_bus.h"

#include "bench/bench.h"
#include "platform/clock.h"

#include <algorithm>
#include <cmath>

std::mutex& bench_lock()
{
    static std::mutex lock;
    return lock;
}

bool bench_bus::write(int address, const std::string& data, bool end)
{
    std::lock_guard lock(bench_lock());
    const bool heard = bench_gpib_listen(address, reinterpret_cast<const unsigned char*>(data.data()), data.size(), end);
    sent_.notify_all();
    return heard;
}

bool bench_bus::read(int address, std::size_t max, int term, double deadline_ms, std::string& data, bool& end)
{
    return read_for_client(-1, address, max, term, deadline_ms, data, end) == read_end::complete;
}

gpib_peer::read_end bench_bus::read_for_client(int client_fd, int address, std::size_t max, int term,
                                               double deadline_ms, std::string& data, bool& end)
{
    data.clear();
    end = false;
    std::unique_lock lock(bench_lock());
    for (;;) {
        double ready_in_ms = INFINITY;
        for (;;) {
            const bench_talk talk = bench_gpib_talk(address, clock_now_ms());
            if (talk.kind != bench_talk::byte) {
                if (talk.kind == bench_talk::later)
                    ready_in_ms = std::max(talk.ready_at_ms - clock_now_ms(), 0.0);
                break;
            }
            data += static_cast<char>(talk.value);
            if (talk.eoi) {
                end = true;
                return read_end::complete;
            }
            if ((term >= 0 && talk.value == term) || data.size() >= max)
                return read_end::complete;
        }
        if (cancelled_)
            return read_end::timed_out;
        const double now = clock_real_ms();
        if (now >= deadline_ms)
            return read_end::timed_out;
        if (sent_.wait(lock, std::min(deadline_ms, now + ready_in_ms), client_fd) == wait_set::hung_up)
            return read_end::client_gone;
    }
}

bool bench_bus::reply_pending(int address)
{
    // At a time before any reply is ready the bench says whether one is
    // coming without handing out a byte.
    std::lock_guard lock(bench_lock());
    return bench_gpib_talk(address, -INFINITY).kind != bench_talk::nothing;
}

void bench_bus::clear(int address)
{
    std::lock_guard lock(bench_lock());
    bench_gpib_clear(address);
}

// IFC leaves the instruments' own state alone, as on the in-process sim board.
void bench_bus::interface_clear() {}

void bench_bus::cancel()
{
    // Under the lock, so that a read that has not yet seen the flag is
    // already among the waiters when they are told.
    std::lock_guard lock(bench_lock());
    cancelled_ = true;
    sent_.notify_all();
}
