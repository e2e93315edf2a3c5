// The scripted operator: a front end of the console whose wait for a key
// takes the next key from the script.
#include "operator_keys.h"

#include "console.h"
#include "frontend.h"
#include "frontend_ops.h"
#include "key_decoder.h"
#include "keyboard.h"

#include <deque>

namespace {

std::deque<uint16_t> script;

// A station that polls in a loop with no key coming would never end.
constexpr unsigned IDLE_POLL_LIMIT = 100000;

void operator_show() {}

void operator_wait_key()
{
    if (!keyboard_empty())
        return;
    if (script.empty())
        throw console_no_input{};
    console_push_key(script.front());
    script.pop_front();
}

void operator_poll_keys(unsigned idle_polls)
{
    if (idle_polls >= IDLE_POLL_LIMIT)
        throw console_no_input{};
}

void operator_stop() {}

const frontend_ops frontend_operator = {operator_show, operator_wait_key, operator_poll_keys, operator_stop};

} // namespace

void operator_start()
{
    script.clear();
    frontend_use(&frontend_operator);
}

void operator_press(uint16_t keystroke) { script.push_back(keystroke); }

void operator_type(const char* text)
{
    for (; *text; ++text)
        script.push_back(key_for_byte(static_cast<unsigned char>(*text)));
}
