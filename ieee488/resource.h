// Instruments with a connection of their own beside the board: IEEE488.INI
// may give a bus address a resource in the form test engineers know from
// VISA, and the controller then sends to and reads from that address over
// it instead of over the board. A resource text is parsed once, at start-up;
// what it names is reached at the first transfer, as the network boards do.
#pragma once

#include "ieee488/board.h"

#include <memory>
#include <string>

struct instrument_resource {
    enum kind_t {
        gpib,   // GPIB[0]::N[::INSTR]: the board, at bus address N
        vxi11,  // TCPIP[n]::host[::device]::INSTR: VXI-11, device inst0 unless named
        socket, // TCPIP[n]::host::port::SOCKET: SCPI over raw TCP, lines ended by LF
        usbtmc, // USB[n]::vendor::product[::serial[::interface]][::INSTR]: /dev/usbtmcN,
                // or USB::path::INSTR: that device file (a udev link)
    } kind = gpib;
    std::string text;    // as written, for messages
    int bus_address = 0; // gpib
    std::string host;    // vxi11, socket
    unsigned port = 0;   // socket
    std::string device;  // vxi11: the device name (inst0)
    unsigned vendor = 0, product = 0; // usbtmc
    std::string serial;               // usbtmc; empty: any
    int interface_number = -1;        // usbtmc; -1: any
    std::string path;                 // usbtmc: the device file, when named
};

// Parses a resource text; keywords in either case. False with a message that
// quotes the text and says what is wrong.
bool ieee488_parse_resource(const std::string& text, instrument_resource& resource, std::string& error);

// A connection to one instrument, made by ieee488_open_link: what a board
// does for one of its addresses (board.h), and under the same rules. Every
// operation takes its bytes through the controller's transfer, so that its
// deadline, byte budget and stop hold on every pass; a failure is said with
// notice() and named by the result, and the controller then drops the
// connection and, after a failed read, clears the device before the next
// transfer to it.
class instrument_link {
public:
    virtual ~instrument_link() = default;

    // Sends `length` bytes as one message, EOI (or the transport's end of
    // message) with the last.
    virtual board_status write(const unsigned char* data, std::size_t length, transfer& t) = 0;

    // Hands the reply's bytes to `sink` until it returns false (ok), or until
    // the transfer ends (timeout). What the instrument sends beyond what the
    // sink took is never handed to a later read.
    virtual board_status read(board_sink sink, void* context, transfer& t) = 0;

    // The device drops the reply it holds: the transport's device clear, or
    // a fresh connection where it has none.
    virtual board_status device_clear(transfer& t) = 0;

    // Waits until the instrument has taken every message written before,
    // where a write that succeeded cannot say so itself (a raw socket).
    virtual board_status sync(transfer& t) = 0;

    // Drops the connection, so that the next transfer makes a fresh one.
    virtual void reconnect() = 0;
};

// The link for a resource that is not `gpib`; nullptr with a message when
// this build cannot reach that kind.
std::unique_ptr<instrument_link> ieee488_open_link(const instrument_resource& resource, std::string& error);

// The transports (one file each), for ieee488_open_link.
std::unique_ptr<instrument_link> socket_link_open(const instrument_resource& resource, std::string& error);
std::unique_ptr<instrument_link> usbtmc_link_open(const instrument_resource& resource, std::string& error);
std::unique_ptr<instrument_link> vxi11_link_open(const instrument_resource& resource, std::string& error);
