// The bench server's Modbus TCP digital I/O module: the bench's ports laid
// out as dio/modbus_map.h says with both offsets 0, so coils 0..23 are the
// output bits of ports 0x300..0x302 and discrete inputs 0..23 their input
// bits (0..7 the handler input). It serves read coils (FC1), read discrete
// inputs (FC2), write one coil (FC5) and write coils (FC15); any other
// function gets exception 01, a request outside the 24 bits 02, a bad count
// or value 03, and none of them reaches a port. A write of coils becomes byte
// writes of the ports it touched; a read of inputs reads only the ports it
// covers, since each read of the handler port counts on the bench.
#pragma once

#include "benchsrv/tcp_listener.h"

#include <cstdint>
#include <string>

// The exception code for a request PDU (function code first) that the
// module does not serve, 0 for one it serves.
int modbus_check_request(const uint8_t* pdu, int length);

class modbus_server {
public:
    modbus_server() = default;
    ~modbus_server() { stop(); }

    void configure(const server_limits& limits) { listener_.configure("Modbus", limits); }
    bool listen(const std::string& host, unsigned port, std::string& error)
    {
        return listener_.listen(host, port, error);
    }
    unsigned port() const { return listener_.port(); }
    std::size_t connections() { return listener_.connections(); }
    void start();
    void stop() { listener_.stop(); }

    static constexpr int BITS = 24;

private:
    void serve(int fd);

    uint8_t coils_[BITS] = {}; // under bench_lock(): what the module's outputs were set to
    tcp_listener listener_;
};
