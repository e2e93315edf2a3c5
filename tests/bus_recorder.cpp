// The recording board and port backend of bus_recorder.h. A read with no
// reply scripted waits out the timeout as a silent instrument would.
#include "tests/bus_recorder.h"

#include "console/headless.h"
#include "dio/backend.h"
#include "dio/start.h"
#include "ieee488/board.h"
#include "ieee488/start.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdio>

// Plays the instruments and the output module for the code under test, with all its state in the
// one global object below. The callbacks for transfers and port accesses first append an event to
// it and then answer from the replies, refusal counts and output value it holds. Two tables of
// function pointers hand these callbacks to the GPIB library and the port layer. bus_start
// installs both tables and then resets the object, so a test scripts its replies, refusals and
// hook after that call.
bus_recorder bus;

namespace {

int rows_drawn()
{
    int rows = 0;
    for (int y = 5; y <= 10; ++y)
        rows += screen_cell_at(4, y).ch != ' ';
    return rows;
}

void record(const std::string& what) { bus.events.push_back({clock_now_ms(), what, rows_drawn()}); }

// The digits count leaves out the 0x prefix and only pads: value 2 with 2 digits gives 0x02.
std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

bool board_open(const board_config&, std::string&) { return true; }
void board_close() {}

board_status board_ifc(int own_address, transfer&)
{
    record("ifc " + std::to_string(own_address));
    return board_status::ok;
}

board_status board_write(int address, const unsigned char* data, std::size_t length, transfer&)
{
    const std::string text(reinterpret_cast<const char*>(data), length);
    record("send " + std::to_string(address) + " " + text);
    // The last character, the LF of a command, is cut off for the lookup, so "OUTP ON\n" matches
    // the key "OUTP ON". A refused send has already been recorded by then.
    auto refused = bus.refused_sends.find(text.substr(0, text.size() - 1));
    if (refused != bus.refused_sends.end() && refused->second > 0) {
        --refused->second;
        return board_status::failed;
    }
    return board_status::ok;
}

board_status board_read(int address, board_sink sink, void* context, transfer& t)
{
    record("read " + std::to_string(address));
    if (bus.on_read)
        bus.on_read(address);
    // Looked up after the hook has run, so the hook can still script the reply to this very read.
    auto& queue = bus.replies[address];
    if (queue.empty()) {
        clock_sleep_ms(t.timeout_ms());
        return board_status::timeout;
    }
    const std::string reply = queue.front();
    queue.pop_front();
    // The sink learns with the last byte that the reply ends there. If it stops earlier, the rest
    // is dropped, since the reply has already left the queue.
    for (std::size_t i = 0; i < reply.size(); ++i)
        if (!sink(context, static_cast<unsigned char>(reply[i]), i + 1 == reply.size()))
            break;
    return board_status::ok;
}

const gpib_board recording_board = {"recording", true, board_open, board_close, board_ifc, board_write, board_read,
                                    nullptr, nullptr, nullptr};

bool ports_open(std::string&)
{
    // The first open is bus_start's, before the record is cleared.
    record("reopen");
    return true;
}
void ports_close() {}

bool ports_write8(unsigned port, uint8_t value, std::string&)
{
    record("out8 " + hex(port, 3) + " " + hex(value, 2));
    // A byte write replaces the low half only: 0x1234 becomes 0x1202 after writing 0x02.
    if (port == 0x301)
        bus.outputs = static_cast<uint16_t>((bus.outputs & 0xFF00) | value);
    return true;
}

bool ports_write16(unsigned port, uint16_t value, std::string& error)
{
    record("out16 " + hex(port, 3) + " " + hex(value, 4));
    // A refused write is recorded but leaves the outputs as they were.
    if (bus.refused_port_writes > 0) {
        --bus.refused_port_writes;
        error = "refused by the module";
        return false;
    }
    if (port == 0x301)
        bus.outputs = value;
    return true;
}

bool ports_read8(unsigned port, uint8_t& value, std::string&)
{
    record("in8 " + hex(port, 3));
    value = 0;
    return true;
}

bool ports_read_back16(unsigned port, uint16_t& value, std::string&)
{
    record("back16 " + hex(port, 3));
    value = bus.outputs;
    return true;
}

const port_backend recording_ports = {"recording", true, ports_open, ports_close,
                                      ports_write8, ports_write16, ports_read8, ports_read_back16};

} // namespace

void bus_start()
{
    std::string error;
    ASSERT_TRUE(ieee488_start_board(recording_board, board_config{}, error)) << error;
    ASSERT_TRUE(dio_start_backend(recording_ports, error)) << error;
    bus = bus_recorder{};
}

std::vector<std::string> bus_texts()
{
    std::vector<std::string> texts;
    for (const bus_event& e : bus.events)
        texts.push_back(e.what);
    return texts;
}
