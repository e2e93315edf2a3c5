// A GPIB board and a port backend of the tests' own: they record every
// interface clear, send, read and port write with its station time, answer
// reads from scripted replies, and run a hook at each read so that a test
// can look at the screen, type keys or raise a stop in mid-sequence.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

struct bus_event {
    double at_ms;
    std::string what; // "ifc 16", "send 5 OUTP ON\n", "read 22", "out8 0x301 0x02", "out16 0x301 0x0000"
    int rows_drawn;   // result rows (rows 5..10) with a number shown when the event happened
};

struct bus_recorder {
    std::vector<bus_event> events;
    std::map<int, std::deque<std::string>> replies; // per GPIB address, oldest first
    void (*on_read)(int address) = nullptr;
};

extern bus_recorder bus;

// Opens the recording board and port backend in the GPIB library and the
// port layer, and clears the record.
void bus_start();

// The texts of the recorded events, without their times.
std::vector<std::string> bus_texts();
