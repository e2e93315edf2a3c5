// Bench times are station milliseconds (clock_now_ms); the server runs the
// station clock in real time, so a wait until a reply is ready is a plain
// sleep. Deadlines come from the network side and are clock_real_ms values.
#include "benchsrv/bench_bus.h"

#include "bench/bench.h"
#include "platform/clock.h"
#include "platform/net_socket.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// How often a read looks again at a talker that has nothing yet, and the
// longest sleep, so that cancel() takes effect soon.
constexpr double POLL_MS = 1;
constexpr double SLICE_MS = 20;

} // namespace

std::mutex& bench_lock()
{
    static std::mutex lock;
    return lock;
}

bool bench_bus::write(int address, const std::string& data, bool end)
{
    std::lock_guard lock(bench_lock());
    return bench_gpib_listen(address, reinterpret_cast<const unsigned char*>(data.data()), data.size(), end);
}

bool bench_bus::read(int address, std::size_t max, int term, double deadline_ms, std::string& data, bool& end)
{
    data.clear();
    end = false;
    for (;;) {
        double wait_ms = POLL_MS;
        {
            std::lock_guard lock(bench_lock());
            for (;;) {
                const bench_talk talk = bench_gpib_talk(address, clock_now_ms());
                if (talk.kind != bench_talk::byte) {
                    if (talk.kind == bench_talk::later)
                        wait_ms = std::max(talk.ready_at_ms - clock_now_ms(), 0.0);
                    break;
                }
                data += static_cast<char>(talk.value);
                if (talk.eoi) {
                    end = true;
                    return true;
                }
                if ((term >= 0 && talk.value == term) || data.size() >= max)
                    return true;
            }
        }
        const double left = deadline_ms - clock_real_ms();
        if (left <= 0 || cancelled_)
            return false;
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::min({wait_ms, left, SLICE_MS})));
    }
}

void bench_bus::clear(int address)
{
    // Takes every byte of the pending reply at a time after it is ready.
    std::lock_guard lock(bench_lock());
    while (bench_gpib_talk(address, INFINITY).kind == bench_talk::byte) {
    }
}

// IFC leaves the instruments' own state alone, as on the in-process sim board.
void bench_bus::interface_clear() {}
