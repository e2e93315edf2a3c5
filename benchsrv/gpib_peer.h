// What the bench server's gateways (VXI-11 and Prologix) need of the
// instruments behind them: a GPIB bus seen from its controller. The bench
// behind it is shared by every connection, so an implementation serialises
// access itself and never holds its lock while it waits for a talker.
#pragma once

#include <cstddef>
#include <string>

class gpib_peer {
public:
    virtual ~gpib_peer() = default;

    // Sends `data` to the listener at primary address `address`; `end` puts
    // EOI on the last byte. False when nobody listens at that address.
    virtual bool write(int address, const std::string& data, bool end) = 0;

    // Takes up to `max` bytes from the talker at `address`, stopping after the
    // byte `term` (when >= 0) or after a byte sent with EOI (`end` set). Waits
    // until `deadline_ms` (a clock_real_ms time) for bytes; false when the
    // deadline passed first, with what had arrived in `data`.
    virtual bool read(int address, std::size_t max, int term, double deadline_ms, std::string& data,
                      bool& end) = 0;

    enum class read_end { complete, timed_out, client_gone };

    // read() for the client on socket `client_fd`: it also ends, with
    // client_gone, once that client has hung up, so that a long wait does
    // not outlive the client that asked for it. Peers that never wait long
    // keep read().
    virtual read_end read_for_client(int client_fd, int address, std::size_t max, int term, double deadline_ms,
                                     std::string& data, bool& end)
    {
        (void)client_fd;
        return read(address, max, term, deadline_ms, data, end) ? read_end::complete : read_end::timed_out;
    }

    // True while the device at `address` has a reply for the controller,
    // ready or on its way: a LAN instrument sends one without being asked
    // to talk. Peers that only answer when read say false.
    virtual bool reply_pending(int address)
    {
        (void)address;
        return false;
    }

    // Selected device clear (drops the reply the device holds), and IFC
    // (every interface back to idle).
    virtual void clear(int address) = 0;
    virtual void interface_clear() = 0;
};
