// The interface every GPIB board fills in: one const gpib_board per board
// type, listed by name in ieee488_boards (boards.cpp). The controller library
// (ieee488.cpp) does the station-facing work: termination rules, status codes,
// argument checks, trace. A board only moves bytes over its bus or link.
//
// One board is open at a time; a board keeps its connection in its own file.
// Every operation runs as one transfer (platform/transfer.h) that the
// controller begins: a network board takes every byte through it, so its
// deadline, byte budget and stop hold on every pass of the board's loops;
// the controller then applies the rules that follow a failure (a fresh
// connection, a device clear; ieee488.cpp). The simulated board waits on the
// station clock instead (clock_sleep_ms, clock_now_ms; platform/clock.h) for
// the transfer's timeout_ms(), so that a virtual clock runs its timeouts at
// once; a network board waits on real time (clock_real_ms), since the
// gateway or adapter behind it does. A virtual or accelerated clock is
// refused with a real board.
#pragma once

#include "platform/transfer.h"

#include <cstddef>
#include <map>
#include <string>

// What the controller read from IEEE488.INI for the board it drives.
struct board_config {
    std::string board = "sim"; // BOARD: the gpib_board name
    std::string address;       // ADDRESS: host, host:port or device path; empty for sim
    unsigned io = 0;           // IO: I/O base of a plug-in board, 0 when not given
    int forceaddr = 0;         // FORCEADDR: 1..30 replaces the controller's own address
    double timeout_ms = 10000; // TIMEOUT, converted from seconds
    // RESOURCEn: bus address -> a resource of its own (ieee488/resource.h)
    std::map<int, std::string> resources;
    // IDNn: bus address -> the pattern its *IDN? reply must match
    std::map<int, std::string> identities;
    int watchdog_address = -1; // WATCHDOG: the supply's address, -1 when not given
    std::string watchdog;      // WATCHDOG: the commands that arm the supply's own watchdog
};

enum class board_status {
    ok,
    no_listener, // write: no device took the first byte
    timeout,     // write: a byte was not taken in time; read: the reply did not end in time
    failed,      // the board or link itself failed (the board has said why with notice())
};

// Receives the talker's bytes one at a time, with the EOI line as it came with
// the byte. Returns false when the controller wants no more bytes.
using board_sink = bool (*)(void* context, unsigned char byte, bool eoi);

struct gpib_board {
    const char* name; // as written after BOARD = in IEEE488.INI
    bool simulated;   // true when the instruments behind it are not real

    // Connects to the board described by `config`. False with a message that
    // names the board and the address when it cannot be reached.
    bool (*open)(const board_config& config, std::string& error);

    // Releases the board. Safe after a failed open and when called twice.
    void (*close)();

    // Makes the board system controller at primary address `own_address`:
    // resets its interface and pulses IFC, so that it is controller-in-charge
    // and every instrument's interface is idle.
    board_status (*interface_clear)(int own_address, transfer& t);

    // Asserts REN, addresses the device at primary `address` as listener and
    // sends `length` bytes, EOI with the last one. no_listener when nobody takes
    // the first byte; timeout when a byte is not taken before the transfer ends.
    board_status (*write)(int address, const unsigned char* data, std::size_t length, transfer& t);

    // Addresses the device at primary `address` as talker and hands every byte
    // to `sink` until the sink returns false (ok), or until the transfer ends,
    // however the talker trickles or floods (timeout; what came before was
    // handed on).
    // Bytes the talker still holds when the sink stops stay with the talker on
    // a bus board; a gateway that already received them drops them.
    board_status (*read)(int address, board_sink sink, void* context, transfer& t);

    // Selected device clear of the device at `address`: it drops the reply it
    // holds (and what it was taking in), so that a reply that came too late
    // for its read cannot pass for the next one's. nullptr on a board without
    // one.
    board_status (*device_clear)(int address, transfer& t);

    // Waits until the board has taken every byte written before, on a board
    // whose write can succeed while nothing reaches it (an adapter's link
    // takes a write into its buffer even when the adapter is dead): ok once
    // it has answered. nullptr on a board whose write ends only once the
    // bytes are on the bus or with the gateway.
    board_status (*sync)(transfer& t);

    // Drops the board's connection, so that the next transfer makes a fresh
    // one (one that failed may look alive). nullptr on a board without one.
    void (*reconnect)();
};

// The boards this build knows, by name; nullptr-terminated. The names of the
// boards it was built without, so that a settings file naming one is told so.
extern const gpib_board* const ieee488_boards[];
extern const char* const ieee488_boards_left_out[];

// The simulated bench (bench/) as a board.
extern const gpib_board sim_board;
