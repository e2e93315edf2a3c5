// Which front end is running, and the headless one. Until a terminal is
// started the console is headless, so that a program that never starts one
// still ends instead of waiting for keys nobody can type.
#include "console/headless.h"
#include "console/start.h"

#include "console/frontend_ops.h"
#include "console/key_decoder.h"
#include "console/keyboard.h"
#include "console/screen.h"

#include <deque>

namespace {

// A program that polls kbhit this many times in a row, with no key queued and
// no other console call between, waits for a key as surely as getch does.
constexpr unsigned HEADLESS_IDLE_POLL_LIMIT = 100000;

const frontend_ops* current = &frontend_headless;
bool model_changed = false;

void headless_show() {}

// The scripted operator's keys, typed one at a time when a wait finds the
// queue empty.
std::deque<uint16_t> script;
void (*on_wait)() = nullptr;

void headless_wait_key()
{
    if (!keyboard_empty())
        return;
    if (on_wait)
        on_wait();
    if (script.empty())
        throw console_no_input{};
    keyboard_add(script.front());
    script.pop_front();
}

void headless_poll_keys(unsigned idle_polls)
{
    if (idle_polls >= HEADLESS_IDLE_POLL_LIMIT)
        throw console_no_input{};
}

void headless_settle_keys() {}

void headless_stop() {}

} // namespace

const frontend_ops frontend_headless = {
    .show = headless_show,
    .wait_key = headless_wait_key,
    .poll_keys = headless_poll_keys,
    .settle_keys = headless_settle_keys,
    .stop = headless_stop,
};

void frontend_use(const frontend_ops* ops)
{
    if (current != ops)
        current->stop();
    current = ops;
    model_changed = true; // a new front end has shown nothing yet
}

void frontend_model_changed()
{
    keyboard_note_activity();
    model_changed = true;
}

void frontend_show()
{
    if (!model_changed)
        return;
    model_changed = false;
    current->show();
}

void frontend_wait_key()
{
    frontend_show();
    current->wait_key();
}

void frontend_poll_keys(unsigned idle_polls)
{
    frontend_show();
    current->poll_keys(idle_polls);
}

void frontend_settle_keys() { current->settle_keys(); }

void console_reset()
{
    screen_reset();
    keyboard_clear();
    frontend_model_changed();
}

void console_start_headless()
{
    frontend_use(&frontend_headless);
    script.clear();
    on_wait = nullptr;
}

void console_script_press(uint16_t keystroke) { script.push_back(keystroke); }

void console_script_type(const char* text)
{
    for (; *text; ++text)
        script.push_back(key_for_byte(static_cast<unsigned char>(*text)));
}

void console_script_on_wait(void (*hook)()) { on_wait = hook; }

std::size_t console_script_left() { return script.size(); }

void console_stop() { frontend_use(&frontend_headless); }
