// The M2 test program: main program and command loop, device and mode
// selection, the three limit tables, hardware start-up and the measurement
// sequence. Everything else comes from the station library in lib/.
#pragma once

#include "lib/testmain.h"
#include "platform/guard.h"

#include <string>

constexpr unsigned FIXTURE_PORT = 0x301;

// The station from start-up to the end of the run; leaves only through
// exit_routine (Esc) or mode selection (X).
[[noreturn]] void station_main();
[[noreturn]] void exit_routine();

void select_test_device();
void select_test_mode();

// Each copies its six records into td[0..5]; td holds at least six.
void spec_m2_prod(testdata* td);
void spec_m2_qc(testdata* td);
void spec_m2_sam(testdata* td);
void load_spec(testdata* td);

void start_routine();
void test_routine();

// Supply output off and fixture to 0: the stop hook for a station stopped
// by a signal, possibly in the middle of test_routine.
void m2_safe_state();

// After an OUTP OFF sent with `status`: unless the board confirms it (and,
// while the supply may be on, OUTP? reads 0), sends it again over a fresh
// connection and reads the output state back. A supply still not confirmed
// off gets the alarm "SUPPLY MAY BE ON" and the exit status
// EXIT_STATUS_SUPPLY_ON until OUTP? reads 0. The fixture's write of 0 is
// confirmed alike: written again over a fresh connection and read back where
// the I/O module can say it, else the alarm "FIXTURE MAY BE ON".
void m2_confirm_supply_off(int16_t status);
// Before an exit: one more try at what is not confirmed safe.
void m2_confirm_safe_at_exit();

// The continue hook: a station whose guardian switched the bench off while
// it was stopped fails the test under way, with a notice.
void m2_station_continued();

// The guardian's safe state (platform/guard.h), in the guardian's process:
// the settings files read afresh, the boards and ports opened anew where
// they are real, OUTP OFF confirmed by OUTP? reading 0 and the fixture's 0
// read back where the module can say it; what cannot be confirmed is the
// alarm. Nothing to do when the bench is simulated throughout: it ended with
// the station.
guard_outcome m2_guardian_safe_state(const std::string& why, bool stopped);
