// The bench server's Modbus TCP digital I/O module (libmodbus): the bench's
// ports laid out as dio/modbus_map.h says with both offsets 0, so coils 0..23
// are the output bits of ports 0x300..0x302 and discrete inputs 0..23 their
// input bits (0..7 the handler input). A write of coils becomes byte writes
// of the ports it touched; a read of inputs reads only the ports it covers,
// since each read of the handler port counts on the bench.
#pragma once

#include "benchsrv/tcp_listener.h"

#include <modbus.h>

#include <string>

class modbus_server {
public:
    modbus_server();
    ~modbus_server();

    bool listen(const std::string& host, unsigned port, std::string& error)
    {
        return listener_.listen(host, port, error);
    }
    unsigned port() const { return listener_.port(); }
    void start();
    void stop() { listener_.stop(); }

private:
    void serve(int fd);

    modbus_mapping_t* mapping_;
    tcp_listener listener_;
};
