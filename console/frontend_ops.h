// What a front end does for the console: show the model after a change and
// bring keys into the keyboard queue. One const table per front end
// (headless, terminal); the console calls whichever was started last.
#pragma once

struct frontend_ops {
    // The model changed: draw what differs from what was drawn.
    void (*show)();
    // Returns once the keyboard queue holds a keystroke (or does not return:
    // a stop request, or console_no_input when no key can ever come).
    void (*wait_key)();
    // Moves keys that have arrived into the queue without waiting for one.
    // `idle_polls` counts the polls in a row that found the queue empty with
    // no other console call between them: a program polling in a loop.
    void (*poll_keys)(unsigned idle_polls);
    // Gives the device back (the terminal in its normal state).
    void (*stop)();
};

void frontend_use(const frontend_ops* ops);
void frontend_show();
void frontend_wait_key();
void frontend_poll_keys(unsigned idle_polls);

extern const frontend_ops frontend_headless;
