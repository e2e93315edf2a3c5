// What a front end does for the console: show the model and bring keys into
// the keyboard queue. One const table per front end (headless, terminal); the
// console calls whichever was started last. The model is shown when the
// station is about to wait (a delay, a tone, a key wait or poll) and at the
// end: nothing between two waits can be seen, so drawing each call's change
// on its own would only cost time and terminal bytes.
#pragma once

struct frontend_ops {
    // Draws what differs from what was drawn.
    void (*show)();
    // Returns once the keyboard queue holds a keystroke (or does not return:
    // a stop request, or console_no_input when no key can ever come).
    void (*wait_key)();
    // Moves keys that have arrived into the queue without waiting for one.
    // `idle_polls` counts the polls in a row that found the queue empty with
    // no other console call between them: a program polling in a loop.
    void (*poll_keys)(unsigned idle_polls);
    // Brings in every key typed so far: what the device holds, and an escape
    // sequence begun but not finished (waiting out its delay).
    void (*settle_keys)();
    // Gives the device back (the terminal in its normal state).
    void (*stop)();
};

void frontend_use(const frontend_ops* ops);
// The model changed (and the console is busy, so a run of idle polls ends).
void frontend_model_changed();
// Shows the model if it changed since it was last shown.
void frontend_show();
void frontend_wait_key();
void frontend_poll_keys(unsigned idle_polls);
void frontend_settle_keys();

extern const frontend_ops frontend_headless;
