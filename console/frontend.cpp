// Which front end is running, and the headless one. Until a terminal is
// started the console is headless, so that a program that never starts one
// still ends instead of waiting for keys nobody can type.
#include "frontend.h"

#include "frontend_ops.h"
#include "keyboard.h"
#include "screen.h"

namespace {

// A program that polls kbhit this many times in a row, with no key queued and
// no other console call between, waits for a key as surely as getch does.
constexpr unsigned HEADLESS_IDLE_POLL_LIMIT = 100000;

const frontend_ops* current = &frontend_headless;

void headless_show() {}

void headless_wait_key()
{
    if (keyboard_empty())
        throw console_no_input{};
}

void headless_poll_keys(unsigned idle_polls)
{
    if (idle_polls >= HEADLESS_IDLE_POLL_LIMIT)
        throw console_no_input{};
}

void headless_stop() {}

} // namespace

const frontend_ops frontend_headless = {headless_show, headless_wait_key, headless_poll_keys, headless_stop};

void frontend_use(const frontend_ops* ops)
{
    if (current != ops)
        current->stop();
    current = ops;
}

void frontend_show()
{
    keyboard_note_activity();
    current->show();
}
void frontend_wait_key() { current->wait_key(); }
void frontend_poll_keys(unsigned idle_polls) { current->poll_keys(idle_polls); }

void console_reset()
{
    screen_reset();
    keyboard_clear();
    frontend_show();
}

void console_start_headless() { frontend_use(&frontend_headless); }

void console_stop() { frontend_use(&frontend_headless); }
