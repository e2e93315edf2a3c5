// The sim board: the GPIB bus of the simulated bench (bench/). Bytes go to the
// bench's listeners at once; a reply is waited for on the station clock, so a
// silent instrument costs the full timeout, in virtual time too. The station
// clock, not the transfer's real-time deadline, bounds a read here.
#include "ieee488/board.h"

#include "bench/bench.h"
#include "platform/clock.h"

namespace {

bool sim_open(const board_config&, std::string& error) { return bench_attach(error); }

// The bench outlives the board: the sim ports may still be using it.
void sim_close() {}

// IFC leaves the instruments' own state alone; the bench's listeners and
// talkers are idle between transfers anyway.
board_status sim_interface_clear(int, transfer&) { return board_status::ok; }

board_status sim_write(int address, const unsigned char* data, std::size_t length, transfer&)
{
    return bench_gpib_listen(address, data, length, true) ? board_status::ok : board_status::no_listener;
}

board_status sim_read(int address, board_sink sink, void* context, transfer& t)
{
    const double deadline = clock_now_ms() + t.timeout_ms();
    for (;;) {
        const double now = clock_now_ms();
        const bench_talk talk = bench_gpib_talk(address, now);
        if (talk.kind == bench_talk::byte) {
            if (!sink(context, talk.value, talk.eoi))
                return board_status::ok;
            continue;
        }
        if (talk.kind == bench_talk::later && talk.ready_at_ms <= deadline) {
            clock_sleep_ms(talk.ready_at_ms - now);
            continue;
        }
        clock_sleep_ms(deadline - now);
        return board_status::timeout;
    }
}

board_status sim_device_clear(int address, transfer&)
{
    return bench_gpib_clear(address) ? board_status::ok : board_status::no_listener;
}

} // namespace

const gpib_board sim_board = {
    .name = "sim",
    .simulated = true,
    .open = sim_open,
    .close = sim_close,
    .interface_clear = sim_interface_clear,
    .write = sim_write,
    .read = sim_read,
    .device_clear = sim_device_clear,
    .sync = nullptr,
    .reconnect = nullptr,
};
