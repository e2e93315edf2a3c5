// Process end and stop requests.
//
// The station leaves through process_exit (Esc, X) or because a signal asked
// it to stop: every signal whose default would end or suspend it (a station
// suspended or killed in the middle of a test would leave the supply on),
// but for SIGPIPE, which is ignored (the write then fails with an error the
// writer reports), and the faults a program raises on itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), after which running on
// is not safe. A signal only raises a
// flag and wakes the descriptor process_wake_fd(); the stop itself runs
// outside the signal handler, at once in a delay or a key wait, and at the
// start of the next instrument or port transfer otherwise; an instrument
// transfer under way over a network board ends at once and the stop follows
// it (platform/transfer.h): first the safe-state hooks (switch the supply
// off, the fixture to 0), then the restore hooks (give the terminal back),
// then the exit.
#pragma once

#include <string>

// The station's exit statuses, each listed in its manual page; a stop by
// signal N ends with 128 + N.
enum station_exit_status : int {
    EXIT_STATUS_ESC = 1,         // Esc in the command loop
    EXIT_STATUS_USAGE = 2,       // a command line other than --help or --version
    EXIT_STATUS_REFUSED = 3,     // the start was refused, with a message why
    EXIT_STATUS_SUPPLY_ON = 4,   // the supply output could not be confirmed off
    EXIT_STATUS_MENU_EXIT = 255, // X in the mode menu
};

// A station started with more rights than its user's (set-user-ID or
// set-group-ID, for the ioport backend's port access) gives them up for
// good once the ports are open: the real user and group become the
// effective and saved ones. False with a message when that fails.
bool process_drop_privileges(std::string& error);

// Installs the handlers for the stop signals above and ignores SIGPIPE.
void process_catch_stop_signals();

// Hooks run once, in the order registered.
void process_on_stop(void (*hook)());    // safe state of the hardware, on a signal only
void process_on_exit(void (*hook)());    // restore (terminal), on every exit
// Run at the first check (process_check_stop) after the process was
// continued (SIGCONT), having been stopped.
void process_on_continue(void (*hook)());

// A descriptor that becomes readable once a stop is requested; the clock's and
// the keyboard's waits poll it beside their own descriptors.
int process_wake_fd();
bool process_stop_requested();
// True while the safe-state hooks of a stop run: their transfers must not be
// cut short by the stop they serve.
bool process_stopping();
// Asks for a stop as a signal would (tests).
void process_request_stop(int signo);

// Acts on a pending stop request: hooks, then exit with status 128 + signal.
// Does nothing without a request, and nothing while a stop is already running.
void process_check_stop();

// Ends the process with `status` after the restore hooks.
[[noreturn]] void process_exit(int status);

// While `status` is held (not 0), every exit, by signal too, ends with it
// instead: a station that may have left its supply on says so in its status.
void process_hold_exit_status(int status);

// Replaces the final step of process_exit (tests throw instead of exiting).
// The handler must not return.
void process_set_exit_handler(void (*handler)(int status));
