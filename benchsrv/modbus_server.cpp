// libmodbus decodes each request and answers it from one mapping shared by
// all connections; around modbus_reply the server moves bits between the
// mapping and the bench, under the bench's lock. Requests outside the 24
// coils or inputs get libmodbus's illegal-address exception.
#include "modbus_server.h"

#include "bench.h"
#include "bench_bus.h"
#include "modbus_map.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int PORTS = 3;
constexpr int BITS = 8 * PORTS;
constexpr int FC_WRITE_COIL = 5;
constexpr int FC_READ_INPUTS = 2;
constexpr int FC_WRITE_COILS = 15;

int word_at(const uint8_t* at) { return (at[0] << 8) | at[1]; }

// The ports whose eight bits overlap [first, first + count).
template <class Op> void each_port(int first, int count, Op op)
{
    if (count <= 0 || first >= BITS)
        return;
    const int last = std::min(first + count, BITS) - 1;
    for (int block = first / 8; block <= last / 8; ++block)
        op(MODBUS_FIRST_PORT + static_cast<unsigned>(block), 8 * block);
}

} // namespace

modbus_server::modbus_server() : mapping_(modbus_mapping_new(BITS, BITS, 0, 0)) {}

modbus_server::~modbus_server()
{
    stop();
    modbus_mapping_free(mapping_);
}

void modbus_server::start()
{
    listener_.start([this](int fd) { serve(fd); });
}

void modbus_server::serve(int fd)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    if (!ctx)
        return;
    modbus_set_socket(ctx, fd);
    const int header = modbus_get_header_length(ctx);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        const int length = modbus_receive(ctx, query);
        if (length < 0)
            break;
        if (length == 0)
            continue;
        const uint8_t* pdu = query + header;
        const int function = pdu[0];
        const int first = length >= header + 5 ? word_at(pdu + 1) : 0;
        const int count = function == FC_WRITE_COIL ? 1 : (length >= header + 5 ? word_at(pdu + 3) : 0);
        std::lock_guard lock(bench_lock());
        if (function == FC_READ_INPUTS)
            each_port(first, count, [&](unsigned port, int bit) {
                uint8_t value = 0xFF;
                bench_port_read(port, value);
                modbus_bits_from_value(value, 8, mapping_->tab_input_bits + bit);
            });
        if (modbus_reply(ctx, query, length, mapping_) < 0)
            break;
        // A request beyond the coils was refused and changed nothing.
        if ((function == FC_WRITE_COIL || function == FC_WRITE_COILS) && first + count <= BITS)
            each_port(first, count, [&](unsigned port, int bit) {
                bench_port_write(port, static_cast<uint8_t>(modbus_value_from_bits(mapping_->tab_bits + bit, 8)));
            });
    }
    // The listener closes the socket.
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
}
