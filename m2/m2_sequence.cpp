// The M2 hardware: start-up of the fixture and handler ports and the GPIB
// controller, and the measurement sequence of one device. The sequence is a
// fixed list of fixture bytes, instrument commands, settling waits and six
// readings; it never branches on a reading, so the supply is always switched
// off and the fixture always ends at 0.
#include "m2/m2.h"

#include "console/console.h"
#include "dio/dio.h"
#include "lib/gpib.h"
#include "lib/handler.h"
#include "lib/ieee-c.h"
#include "platform/notice.h"
#include "platform/process.h"

#include <cstdlib>
#include <cstring>

namespace {

bool supply_maybe_on = false;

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

    outportb(FIXTURE_PORT, 0x02); //  1
    delay(5000);
    outportb(FIXTURE_PORT, 0x00); //  2
    delay(5000);
    IEEE488_SEND(PSU_ADDR, "VOLT 24.7;CURR 0.01", -1, st); //  3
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
}

void m2_confirm_supply_off(int16_t status)
{
    const bool confirmed = status == 0 && ieee488_sends_confirmed();
    if (!confirmed) {
        // The command may have died with the connection: once more over a
        // new one, and the supply asked what it did.
        ieee488_reconnect();
        int16_t st;
        IEEE488_SEND(PSU_ADDR, "OUTP OFF", -1, st);
        if (st != 0 || !supply_says_off()) {
            supply_maybe_on = true;
            notice_alarm("SUPPLY MAY BE ON: OUTP OFF to address " + std::to_string(PSU_ADDR) +
                         " unconfirmed; switch it off by hand");
            process_hold_exit_status(EXIT_STATUS_SUPPLY_ON);
            return;
        }
    }
    const bool was_maybe_on = supply_maybe_on;
    supply_maybe_on = false;
    notice_alarm_clear();
    process_hold_exit_status(0);
    if (!confirmed)
        notice("supply: output read back off after OUTP OFF was sent again");
    else if (was_maybe_on)
        notice("supply: output off again (OUTP OFF confirmed)");
}

void m2_confirm_supply_off_at_exit()
{
    if (!supply_maybe_on)
        return;
    int16_t st;
    IEEE488_SEND(PSU_ADDR, "OUTP OFF", -1, st);
    m2_confirm_supply_off(st);
}
