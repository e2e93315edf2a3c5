// A GPIB board and a port backend of the tests' own: they record every
// interface clear, send, read and port write with its station time, answer
// reads from scripted replies, and run a hook at each read so that a test
// can look at the screen, type keys or raise a stop in mid-sequence. Sends
// and 16-bit port writes can be refused, and the port backend reads back
// what its outputs hold.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

struct bus_event {
    double at_ms;
    std::string what; // "ifc 16", "send 5 OUTP ON\n", "read 22", "out8 0x301 0x02", "out16 0x301 0x0000",
                      // "back16 0x301", "reopen"
    int rows_drawn;   // result rows (rows 5..10) with a number shown when the event happened
};

struct bus_recorder {
    std::vector<bus_event> events;
    std::map<int, std::deque<std::string>> replies; // per GPIB address, oldest first
    void (*on_read)(int address) = nullptr;
    std::map<std::string, int> refused_sends; // text without its LF -> how many more sends of it fail
    int refused_port_writes = 0;              // how many more 16-bit port writes fail
    uint16_t outputs = 0;                     // what ports 0x301 and 0x302 hold
};

extern bus_recorder bus;

// Opens the recording board and port backend in the GPIB library and the
// port layer, and clears the record.
void bus_start();

// The texts of the recorded events, without their times.
std::vector<std::string> bus_texts();
