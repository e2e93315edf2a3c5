// The bench's bus and ports: which instrument sits at which GPIB address,
// assembling the bytes a listener takes into messages, the reply each one
// holds for the controller, and the fixture, handler and latch ports.
#include "bench/bench.h"

#include "bench/bench_internal.h"
#include "platform/clock.h"

// Carries the bytes of a simulated GPIB bus and the port accesses through to the instruments.
// Listened bytes gather in an instrument's input until LF or EOI, then carry_out splits the
// message into commands for the interpreter of that kind, which act on the shared bench and may
// leave a reply that the talker side hands out a byte at a time. bench_start has to succeed before
// anything answers; after bench_stop the bus and the ports refuse again.
bench_world bench;

namespace {

struct instrument {
    int address;
    bench_instrument_kind kind;
    meter_state meter{};
    std::string input{};
    bool overflow = false; // the message being taken is too long and is dropped
    std::string output{};  // the reply, CR LF included
    std::size_t sent = 0;
    double ready_at_ms = 0;
};

const char* const kind_names[BENCH_KINDS] = {"psu", "dmm", "counter"};

instrument instruments[] = {
    {5, BENCH_PSU}, {22, BENCH_DMM}, {0, BENCH_DMM}, {3, BENCH_DMM}, {10, BENCH_DMM}, {2, BENCH_COUNTER},
};

bool running = false;

// Absence is looked up by kind, so an absent dmm takes all four meter addresses off the bus.
instrument* on_bus(int address)
{
    if (!running)
        return nullptr;
    for (auto& i : instruments)
        if (i.address == address && !bench.settings.absent[i.kind])
            return &i;
    return nullptr;
}

void carry_out(instrument& inst, std::string_view message)
{
    // A new message drops a reply the controller has not read, as a
    // message-exchange instrument does with an interrupted query.
    inst.output.clear();
    inst.sent = 0;
    std::string_view command;
    while (bench_next_command(message, command)) {
        switch (inst.kind) {
        case BENCH_PSU: psu_command(command, inst.output); break;
        case BENCH_DMM: dmm_command(inst.meter, command, inst.output); break;
        default: counter_command(command, inst.output); break;
        }
    }
    // A silent instrument has still carried out its commands; just the reply is thrown away.
    if (inst.output.empty() || bench.settings.silent[inst.kind]) {
        inst.output.clear();
        return;
    }
    inst.output += "\r\n";
    // The wait counts from the end of the whole message: at 1000 ms with a latency of 250, the
    // first byte is ready at 1250.
    inst.ready_at_ms = clock_now_ms() + bench.settings.latency_ms;
}

} // namespace

bool bench_start(std::string& error)
{
    bench_settings settings;
    if (!bench_read_settings(settings, error))
        return false;
    // Nothing is touched before the settings have been read, so a failed start leaves a running
    // bench as it was.
    bench = bench_world{};
    bench.settings = settings;
    // Address and kind stay; the other fields return to their defaults.
    for (auto& i : instruments)
        i = instrument{i.address, i.kind};
    running = true;
    return true;
}

bool bench_attach(std::string& error) { return running || bench_start(error); }

void bench_stop() { running = false; }

bool bench_gpib_listen(int address, const unsigned char* data, std::size_t length, bool eoi)
{
    instrument* inst = on_bus(address);
    if (!inst)
        return false;
    for (std::size_t n = 0; n < length; ++n) {
        const char c = static_cast<char>(data[n]);
        const bool last = eoi && n + 1 == length;
        if (c != '\n')
            inst->input += c;
        // The flag keeps the notice to one per message. Later bytes are appended and cleared again
        // until the message ends, which stops its tail from being carried out as a command.
        if (inst->input.size() > BENCH_MESSAGE_LIMIT && !inst->overflow) {
            bench_notice(kind_names[inst->kind], "message longer than " + std::to_string(BENCH_MESSAGE_LIMIT) +
                                                     " characters dropped");
            inst->overflow = true;
        }
        if (inst->overflow)
            inst->input.clear();
        if (c == '\n' || last) {
            if (!inst->overflow)
                carry_out(*inst, inst->input);
            inst->input.clear();
            inst->overflow = false;
        }
    }
    return true;
}

bench_talk bench_gpib_talk(int address, double now_ms)
{
    instrument* inst = on_bus(address);
    if (!inst || inst->sent >= inst->output.size())
        return {bench_talk::nothing, 0, false, 0};
    if (now_ms < inst->ready_at_ms)
        return {bench_talk::later, 0, false, inst->ready_at_ms};
    // sent moves on with each byte; EOI goes with the last one, the LF that carry_out added.
    const unsigned char value = static_cast<unsigned char>(inst->output[inst->sent++]);
    return {bench_talk::byte, value, inst->sent == inst->output.size(), 0};
}

bool bench_gpib_clear(int address)
{
    instrument* inst = on_bus(address);
    if (!inst)
        return false;
    inst->output.clear();
    inst->sent = 0;
    inst->input.clear();
    inst->overflow = false;
    return true;
}

bool bench_port_write(unsigned port, uint8_t value)
{
    if (!running)
        return false;
    switch (port) {
    case 0x300: bench.handler_latch = value; return true;
    case 0x301: bench.fixture_low = value; return true;
    case 0x302: bench.fixture_high = value; return true;
    default: return false;
    }
}

bool bench_port_read(unsigned port, uint8_t& value)
{
    if (!running)
        return false;
    switch (port) {
    case 0x300: {
        // The handler's input, not the latch: successive reads walk the list.
        const auto& list = bench.settings.handler;
        const std::size_t n = bench.handler_reads++;
        // The last entry repeats: with three entries the fourth read has n = 3 and takes index 2.
        // The list must not be empty.
        value = list[n < list.size() ? n : list.size() - 1];
        return true;
    }
    case 0x301: value = bench.fixture_low; return true;
    case 0x302: value = bench.fixture_high; return true;
    default: return false;
    }
}

bench_state bench_inspect()
{
    return {bench.supply.on,   bench.supply.volt,  bench.supply.curr, bench.fixture_low,
            bench.fixture_high, bench.handler_latch, bench.cycle};
}
