// The server reads the request frames itself, by the MBAP header's length
// and with poll(), so any descriptor number will do and a frame that never
// ends is the idle timeout's. It checks each request before any port is
// touched; a request it serves moves the bits it reads from the bench, or
// the bits it writes to the bench, under the bench's lock, and libmodbus
// then answers it from this connection's own copy of the bits, outside the
// lock, so that a client slow to take its answer holds up nobody else.
#include "benchsrv/modbus_server.h"

#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "dio/modbus_map.h"

#include <modbus.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int BITS = modbus_server::BITS;
constexpr int MBAP_LENGTH = 7; // transaction, protocol, length, unit
constexpr int FC_READ_COILS = 1;
constexpr int FC_READ_INPUTS = 2;
constexpr int FC_WRITE_COIL = 5;
constexpr int FC_WRITE_COILS = 15;
constexpr int MAX_READ_BITS = 2000;
constexpr int MAX_WRITE_BITS = 1968;

int word_at(const uint8_t* at) { return (at[0] << 8) | at[1]; }

// 02 unless [first, first + count) lies within the module's bits.
int address_check(int first, int count) { return first + count <= BITS ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS; }

// The ports whose eight bits overlap [first, first + count), a valid range.
template <class Op> void each_port(int first, int count, Op op)
{
    for (int block = first / 8; block <= (first + count - 1) / 8; ++block)
        op(MODBUS_FIRST_PORT + static_cast<unsigned>(block), 8 * block);
}

enum class frame { request, ended, malformed };

// One request: the MBAP header and the unit id and PDU its length gives.
frame read_frame(request_reader& in, const tcp_listener& listener, int fd, uint8_t* buffer, int& length)
{
    if (!in.read_exact(buffer, MBAP_LENGTH))
        return frame::ended;
    const int protocol = word_at(buffer + 2);
    const int follows = word_at(buffer + 4); // unit id and PDU
    if (protocol != 0 || follows < 2 || MBAP_LENGTH - 1 + follows > MODBUS_TCP_MAX_ADU_LENGTH) {
        listener.say(fd, "a frame with protocol " + std::to_string(protocol) + " and length " +
                             std::to_string(follows) + " is no Modbus TCP request: connection closed");
        return frame::malformed;
    }
    length = MBAP_LENGTH - 1 + follows;
    const auto rest = static_cast<std::size_t>(follows - 1);
    return in.read_exact(buffer + MBAP_LENGTH, rest) ? frame::request : frame::ended;
}

} // namespace

int modbus_check_request(const uint8_t* pdu, int length)
{
    if (length < 1)
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    const int function = pdu[0];
    if (function != FC_READ_COILS && function != FC_READ_INPUTS && function != FC_WRITE_COIL &&
        function != FC_WRITE_COILS)
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (length < 5)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    const int first = word_at(pdu + 1);
    const int value = word_at(pdu + 3);
    switch (function) {
    case FC_READ_COILS:
    case FC_READ_INPUTS:
        if (length != 5 || value < 1 || value > MAX_READ_BITS)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return address_check(first, value);
    case FC_WRITE_COIL:
        if (length != 5 || (value != 0xFF00 && value != 0))
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return address_check(first, 1);
    default: // FC_WRITE_COILS
        if (length < 6 || value < 1 || value > MAX_WRITE_BITS || pdu[5] != (value + 7) / 8 || length != 6 + pdu[5])
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return address_check(first, value);
    }
}

void modbus_server::start()
{
    listener_.start([this](int fd) { serve(fd); });
}

void modbus_server::serve(int fd)
{
    const std::unique_ptr<modbus_t, void (*)(modbus_t*)> ctx(modbus_new_tcp("127.0.0.1", 0), modbus_free);
    const std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t*)> bits(modbus_mapping_new(BITS, BITS, 0, 0),
                                                                             modbus_mapping_free);
    if (!ctx || !bits)
        return;
    // libmodbus only sends on the socket; the listener closes it.
    modbus_set_socket(ctx.get(), fd);
    request_reader in(listener_, fd);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    int length = 0;
    while (read_frame(in, listener_, fd, query, length) == frame::request) {
        const uint8_t* pdu = query + MBAP_LENGTH;
        const int pdu_length = length - MBAP_LENGTH;
        const int exception = modbus_check_request(pdu, pdu_length);
        if (exception != 0) {
            if (modbus_reply_exception(ctx.get(), query, static_cast<unsigned>(exception)) < 0)
                break;
            continue;
        }
        const int first = word_at(pdu + 1);
        const int count = pdu[0] == FC_WRITE_COIL ? 1 : word_at(pdu + 3);
        {
            std::lock_guard lock(bench_lock());
            switch (pdu[0]) {
            case FC_READ_COILS:
                std::copy(coils_, coils_ + BITS, bits->tab_bits);
                break;
            case FC_READ_INPUTS:
                each_port(first, count, [&](unsigned port, int bit) {
                    uint8_t value = 0xFF;
                    bench_port_read(port, value);
                    modbus_bits_from_value(value, 8, bits->tab_input_bits + bit);
                });
                break;
            default: // the bench takes the new coils before the client has its answer
                if (pdu[0] == FC_WRITE_COIL)
                    coils_[first] = word_at(pdu + 3) != 0;
                else
                    for (int n = 0; n < count; ++n)
                        coils_[first + n] = (pdu[6 + n / 8] >> (n % 8)) & 1;
                each_port(first, count, [&](unsigned port, int bit) {
                    bench_port_write(port, static_cast<uint8_t>(modbus_value_from_bits(coils_ + bit, 8)));
                });
            }
        }
        if (modbus_reply(ctx.get(), query, length, bits.get()) < 0)
            break;
    }
    modbus_set_socket(ctx.get(), -1);
}
