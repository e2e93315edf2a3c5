// The station clock. Every wait of the station (delays, instrument timeouts,
// the simulated bench's latencies) runs on this one clock, so that tests and
// fast simulation can replace real time by virtual time in one place.
//   scale 1: real time (the default)
//   scale 0: virtual time: waits return at once and move the clock on
//   other:   accelerated (0.1 runs ten times faster than real time)
// Times are station milliseconds since start-up (or the last reset).
#pragma once

struct settings_section;
// PLATFORM.INI [clock]: scale, read at start-up by the program that sets the scale.
settings_section clock_settings_keys();

void clock_set_scale(double scale);
double clock_scale();
bool clock_is_virtual();

double clock_now_ms();

// Waits `ms` station milliseconds. A stop request (see process.h) cuts a real
// wait short and is acted upon before returning.
void clock_sleep_ms(double ms);

// Moves virtual time on without waiting (a simulated instrument that takes
// time to answer). Does nothing on a real clock, where time passes by itself.
void clock_advance_ms(double ms);

// Sets station time back to 0 (tests; start-up).
void clock_reset();

// Real time in ms (CLOCK_MONOTONIC) from an origin of its own, whatever the
// scale and the resets of station time: the base of the network deadlines and
// of the terminal's key timing, which real peers and real keys run on.
double clock_real_ms();
