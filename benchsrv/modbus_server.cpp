// libmodbus receives each request and answers it from one mapping shared by
// all connections; before modbus_reply the server moves the bits a request
// reads from the bench into the mapping, or the bits it writes to the bench,
// under the bench's lock. Requests outside the 24 coils or inputs get
// libmodbus's illegal-address exception and reach no port.
#include "benchsrv/modbus_server.h"

#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "dio/modbus_map.h"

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

// The coils after a valid write request (FC5 or FC15), and the range it
// writes; false for any other request, or one libmodbus will refuse.
bool coils_written(const uint8_t* pdu, int length, const uint8_t* now, uint8_t* after, int& first, int& count)
{
    if (length < 5 || (pdu[0] != FC_WRITE_COIL && pdu[0] != FC_WRITE_COILS))
        return false;
    first = word_at(pdu + 1);
    std::copy(now, now + BITS, after);
    if (pdu[0] == FC_WRITE_COIL) {
        const int value = word_at(pdu + 3);
        if (first >= BITS || (value != 0xFF00 && value != 0))
            return false;
        count = 1;
        after[first] = value != 0;
        return true;
    }
    count = word_at(pdu + 3);
    if (length < 6 || count < 1 || first + count > BITS || pdu[5] != (count + 7) / 8 || length < 6 + pdu[5])
        return false;
    for (int n = 0; n < count; ++n)
        after[first + n] = (pdu[6 + n / 8] >> (n % 8)) & 1;
    return true;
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
        const int pdu_length = length - header;
        std::lock_guard lock(bench_lock());
        if (pdu_length >= 5 && pdu[0] == FC_READ_INPUTS)
            each_port(word_at(pdu + 1), word_at(pdu + 3), [&](unsigned port, int bit) {
                uint8_t value = 0xFF;
                bench_port_read(port, value);
                modbus_bits_from_value(value, 8, mapping_->tab_input_bits + bit);
            });
        // The bench takes the new coils before the client has its answer.
        uint8_t coils[BITS];
        int first = 0, count = 0;
        if (coils_written(pdu, pdu_length, mapping_->tab_bits, coils, first, count))
            each_port(first, count, [&](unsigned port, int bit) {
                bench_port_write(port, static_cast<uint8_t>(modbus_value_from_bits(coils + bit, 8)));
            });
        if (modbus_reply(ctx, query, length, mapping_) < 0)
            break;
    }
    // The listener closes the socket.
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
}
