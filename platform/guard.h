// The guardian: a process of ours that outlives the station and makes the
// bench safe when the station no longer can (killed, crashed, stopped).
//
// guard_start splits the program in two at its very start: the guardian is
// the parent, the one the shell, script or unit started and waits for; the
// station is its child and goes on from there. They share nothing but the
// settings files and two pipes: on one the station says, a byte at a time,
// whether the bench is away from its rest (the fixture set, the supply
// possibly on) and when it is back; on the other the guardian says that it
// switched the bench off while the station was stopped. While the station
// lives and runs, the guardian only waits: it sends nothing on any bus.
//
// The guardian learns of the station's end and of its stops from waitpid.
// When the station ends with the bench away from its rest (a signal that
// cannot be caught, a crash, the OOM killer; or an exit in mid-test), and
// when it stays stopped longer than GUARD_STOP_LIMIT_MS with the supply
// possibly on, the guardian runs the safe-state hook over connections of its
// own. A terminating signal sent to the guardian by a process (kill, a
// script, a unit) is passed on to the station, which ends as it always does,
// its own safe state first; one the terminal sends (Ctrl+C, a hang-up)
// reaches the station too and is left to it. The guardian never stops.
#pragma once

#include <string>

// What the station tells the guardian: the bits of the bench away from its
// rest.
enum guard_bench_bits : unsigned {
    GUARD_AT_REST = 0,
    GUARD_FIXTURE_SET = 1, // a fixture byte other than the rest's may be out
    GUARD_SUPPLY_ON = 2,   // the supply output may be on
};

// How long a stopped station may keep the supply on before the guardian
// switches it off.
constexpr double GUARD_STOP_LIMIT_MS = 5000;

// What the guardian's safe state came to: nothing to do (nothing of the
// bench is real), the bench made safe and confirmed, or not confirmed.
enum class guard_outcome { nothing, bench_made_safe, bench_not_confirmed };

struct guard_hooks {
    // Makes the bench safe over connections of the guardian's own. `why`
    // says what became of the station; `stopped`: it is only stopped and
    // holds the terminal, so nothing may be printed there.
    guard_outcome (*safe_state)(const std::string& why, bool stopped);
    // Gives the terminal back after a station that could not (killed).
    void (*give_terminal_back)();
};

// In the station: returns true (or false, with the guardian not started,
// when the process cannot be split: the station then runs alone). The
// guardian never returns: it ends with the station's exit status, 128 + N
// for a station ended by signal N, or EXIT_STATUS_SUPPLY_ON when its own
// safe state could not be confirmed.
bool guard_start(const guard_hooks& hooks);

// In the station: the bench's state as `bits` of guard_bench_bits. Sends
// only a change; never waits.
void guard_report(unsigned bits);

// In the station: what the guardian did while the station was stopped,
// told once (nothing when it did nothing).
guard_outcome guard_took_over();
