// The M2 hardware: start-up of the fixture and handler ports and the GPIB
// controller, and the measurement sequence of one device. The sequence is a
// fixed list of fixture bytes, instrument commands, settling waits and six
// readings; it never branches on a reading, so the supply is always switched
// off and the fixture always ends at 0. Here too the safe state and its
// confirmations, what the guardian is told of the bench, and the safe state
// the guardian runs in its own process (platform/guard.h).
#include "m2/m2.h"

#include "console/console.h"
#include "dio/dio.h"
#include "dio/start.h"
#include "lib/gpib.h"
#include "lib/handler.h"
#include "lib/ieee-c.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/settings.h"

#include <cstdlib>
#include <cstring>

namespace {

// What the station could not confirm safe: each stands as an alarm, and the
// exit status says so, until a later confirmation.
bool supply_maybe_on = false;
bool fixture_maybe_on = false;

// What the guardian knows of the bench (guard_bench_bits): away from its
// rest from the first fixture byte of a test until its end is confirmed.
unsigned bench_away = GUARD_AT_REST;

void bench_leaves_rest(unsigned bits)
{
    bench_away |= bits;
    guard_report(bench_away);
}

void bench_back_at_rest(unsigned bits)
{
    bench_away &= ~bits;
    guard_report(bench_away);
}

// OUTP? of the supply: true when it answers that its output is off.
bool supply_says_off()
{
    int16_t st, length;
    char reply[81];
    IEEE488_SEND(PSU_ADDR, "OUTP?", -1, st);
    if (st != 0)
        return false;
    IEEE488_ENTER(reply, 80, length, PSU_ADDR, st);
    char* end = nullptr;
    const double state = std::strtod(reply, &end);
    return st == 0 && end != reply && state == 0;
}

// The alarms that stand, as one, and the exit status they call for.
void show_alarms()
{
    std::string text;
    if (supply_maybe_on)
        text = "SUPPLY MAY BE ON: OUTP OFF to address " + std::to_string(PSU_ADDR) +
               " unconfirmed; switch it off by hand";
    if (fixture_maybe_on)
        text += std::string(text.empty() ? "" : "; ") +
                "FIXTURE MAY BE ON: 0 at port 0x301 unconfirmed; switch it off by hand";
    if (text.empty())
        notice_alarm_clear();
    else
        notice_alarm(text);
    process_hold_exit_status(text.empty() ? 0 : EXIT_STATUS_SUPPLY_ON);
}

// The 16 fixture bits read back 0, where the I/O module can say it.
bool fixture_reads_zero() { return dio_read_back16(FIXTURE_PORT, 0) != port_readback::ports_differ; }

// The fixture's last write of 0: unless the port layer took it (and, while an
// alarm stands, the module reads back 0), written again over a fresh
// connection and read back.
void confirm_fixture_zero()
{
    const bool was_maybe_on = fixture_maybe_on;
    if (dio_last_write_taken() && (!fixture_maybe_on || fixture_reads_zero())) {
        fixture_maybe_on = false;
    } else {
        dio_reopen();
        outport(FIXTURE_PORT, 0);
        fixture_maybe_on = !(dio_last_write_taken() && fixture_reads_zero());
        if (!fixture_maybe_on)
            notice("fixture: 0 at port 0x301 confirmed after it was written again");
    }
    if (fixture_maybe_on)
        bench_leaves_rest(GUARD_FIXTURE_SET);
    else
        bench_back_at_rest(GUARD_FIXTURE_SET);
    if (was_maybe_on && !fixture_maybe_on)
        notice("fixture: at 0 again (confirmed)");
    if (was_maybe_on != fixture_maybe_on || fixture_maybe_on)
        show_alarms();
}

} // namespace

void start_routine()
{
    ts.tnum = 6;
    ts.revno = 2;
    std::strncat(ts.testprogram, "M2", sizeof ts.testprogram - std::strlen(ts.testprogram) - 1);
    outportb(FIXTURE_PORT, 0xFF);
    outportb(HANDLER_PORT, 0xFF);
    IEEE488_INITIALIZE(CONTROLLER_ADDR, 0);
}

void test_routine()
{
    uint16_t t;
    float meas_data;
    int16_t st;

    bench_leaves_rest(GUARD_FIXTURE_SET);
    outportb(FIXTURE_PORT, 0x02); //  1
    delay(5000);
    outportb(FIXTURE_PORT, 0x00); //  2
    delay(5000);
    IEEE488_SEND(PSU_ADDR, "VOLT 24.7;CURR 0.01", -1, st); //  3
    bench_leaves_rest(GUARD_SUPPLY_ON);
    IEEE488_SEND(PSU_ADDR, "OUTP ON", -1, st);             //  4: supply output on
    IEEE488_SEND(DMM_ADDR, "f1r0s1", -1, st);              //  5
    outportb(FIXTURE_PORT, 0x70);                          //  6
    delay(10000);

    t = 1; //  7: supply voltage
    meas_data = meas_gpib(1, DMM_ADDR);
    test_judge(0, t, meas_data);

    outportb(FIXTURE_PORT, 0x68); //  8
    delay(5000);
    IEEE488_SEND(DMM_ADDR, "f5r0s1", -1, st); //  9

    t = 2; // 10: input current
    meas_data = meas_gpib(1, DMM_ADDR);
    test_judge(0, t, meas_data);

    IEEE488_SEND(DMM_ADDR, "f1r0s1", -1, st); // 11
    delay(5000);
    outportb(FIXTURE_PORT, 0x68); // 12
    delay(500);

    t = 3; // 13: DC voltage
    meas_data = meas_gpib(1, DMM_ADDR);
    test_judge(0, t, meas_data);

    outportb(FIXTURE_PORT, 0x64); // 14
    delay(500);

    t = 4; // 15: DC voltage
    meas_data = meas_gpib(1, DMM_ADDR);
    test_judge(0, t, meas_data);

    delay(500);                                    // 16
    IEEE488_SEND(COUNTER_ADDR, "IN", -1, st);      // 17
    IEEE488_SEND(COUNTER_ADDR, "FN5", -1, st);     // 18
    delay(500);

    t = 5; // 19: oscillator frequency
    meas_data = meas_gpib(4, COUNTER_ADDR);
    test_judge(0, t, meas_data);

    IEEE488_SEND(DMM_ADDR, "f2r0s1", -1, st); // 20
    outportb(FIXTURE_PORT, 0x68);             // 21
    delay(20000);

    t = 6; // 22: signal
    meas_data = meas_gpib(1, DMM_ADDR);
    test_judge(0, t, meas_data);

    IEEE488_SEND(PSU_ADDR, "VOLT 0;CURR 0", -1, st); // 23
    IEEE488_SEND(PSU_ADDR, "OUTP OFF", -1, st);      // 24: supply output off
    m2_confirm_supply_off(st);
    outportb(FIXTURE_PORT, 0x01);                    // 25
    delay(5000);
    outport(FIXTURE_PORT, 0); // 26: 16 bits, 0x301 and 0x302
    confirm_fixture_zero();
    delay(5000);
}

void m2_safe_state()
{
    int16_t st;
    IEEE488_SEND(PSU_ADDR, "VOLT 0;CURR 0", -1, st);
    IEEE488_SEND(PSU_ADDR, "OUTP OFF", -1, st);
    m2_confirm_supply_off(st);
    // The same 16-bit write that ends a completed sequence.
    outport(FIXTURE_PORT, 0);
    confirm_fixture_zero();
}

void m2_confirm_supply_off(int16_t status)
{
    // A clean transfer stands for the supply's word only while no alarm
    // stands; once the supply may be on, only OUTP? reading 0 clears it.
    const bool clean = status == 0 && ieee488_sends_confirmed();
    const bool was_maybe_on = supply_maybe_on;
    bool off = clean && (!supply_maybe_on || supply_says_off());
    bool sent_again = false;
    if (!off) {
        // The command may have died with the connection: once more over a
        // new one, and the supply asked what it did.
        ieee488_reconnect();
        int16_t st;
        IEEE488_SEND(PSU_ADDR, "OUTP OFF", -1, st);
        off = st == 0 && supply_says_off();
        sent_again = true;
    }
    supply_maybe_on = !off;
    if (supply_maybe_on)
        bench_leaves_rest(GUARD_SUPPLY_ON);
    else
        bench_back_at_rest(GUARD_SUPPLY_ON);
    if (was_maybe_on != supply_maybe_on || supply_maybe_on)
        show_alarms();
    if (!off)
        return;
    if (sent_again)
        notice("supply: output read back off after OUTP OFF was sent again");
    else if (was_maybe_on)
        notice("supply: output off again (OUTP? reads 0)");
}

void m2_confirm_safe_at_exit()
{
    if (supply_maybe_on) {
        int16_t st;
        IEEE488_SEND(PSU_ADDR, "OUTP OFF", -1, st);
        m2_confirm_supply_off(st);
    }
    if (fixture_maybe_on) {
        outport(FIXTURE_PORT, 0);
        confirm_fixture_zero();
    }
}

void m2_station_continued()
{
    const guard_outcome news = guard_took_over();
    if (news == guard_outcome::nothing)
        return;
    ts.result = 0;
    // "where: what: why", so that a cut line leads with the verdict.
    notice(std::string("guardian: ") +
           (news == guard_outcome::bench_made_safe ? "switched the supply off and the fixture to 0"
                                                : "could not confirm the supply off and the fixture at 0") +
           " while the station was stopped with the supply on: this test FAILS");
}

namespace {
void notices_off_screen(const std::string&) {}
} // namespace

guard_outcome m2_guardian_safe_state(const std::string& why, bool stopped)
{
    // The guardian reads the settings files only now, as the station read
    // them, and reaches what is real of the bench; a simulated bench ended
    // with the station.
    std::string error;
    settings_clear();
    if (!settings_load("PLATFORM.INI", error)) {
        notice_alarm("FIXTURE MAY BE ON, SUPPLY MAY BE ON: " + why + ", and its guardian cannot read its settings: " +
                     error);
        return guard_outcome::bench_not_confirmed;
    }
    clock_set_scale(1);
    const port_backend* ports = dio_find_backend(settings_text("ports", "backend", "sim"));
    board_config config;
    const gpib_board* board = ieee488_read_config("IEEE488.INI", config, error) ? ieee488_find_board(config.board)
                                                                                  : nullptr;
    const bool ports_real = !ports || !ports->simulated;
    // The supply is real on a real board, or on a resource of its own.
    const bool gpib_real = !board || !board->simulated || ieee488_config_links(config, PSU_ADDR);
    if (!ports_real && !gpib_real)
        return guard_outcome::nothing;
    if (stopped)
        notice_set_sink(notices_off_screen); // the stopped station's screen; the system log gets them
    notice("guardian: " + why + ": switching the supply off and the fixture to 0 over connections of its own");
    if (ports_real && ports && !dio_start_backend(*ports, error))
        notice("guardian: " + error);
    if (!process_drop_privileges(error))
        notice("guardian: " + error);
    if (gpib_real && board && !ieee488_start_board(*board, config, error))
        notice("guardian: " + error);
    // Whatever the station last did, asked afresh: OUTP? must read 0 and
    // the fixture read back 0 where the module can say it.
    fixture_maybe_on = false;
    supply_maybe_on = gpib_real;
    if (gpib_real) {
        int16_t st;
        IEEE488_SEND(PSU_ADDR, "VOLT 0;CURR 0", -1, st);
        IEEE488_SEND(PSU_ADDR, "OUTP OFF", -1, st);
        m2_confirm_supply_off(st);
    }
    fixture_maybe_on = ports_real;
    if (ports_real) {
        outport(FIXTURE_PORT, 0);
        confirm_fixture_zero();
    }
    const bool safe = !supply_maybe_on && !fixture_maybe_on;
    if (safe)
        notice("guardian: the supply is off and the fixture at 0, confirmed");
    ieee488_stop();
    dio_stop();
    if (stopped) {
        notice_alarm_clear();
        notice_set_sink(nullptr);
    }
    return safe ? guard_outcome::bench_made_safe : guard_outcome::bench_not_confirmed;
}
