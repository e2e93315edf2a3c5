// The keyboard queue and the key operations of console.h. getch hands out a
// keystroke without a character code in two calls (0, then the scan code);
// between the two the keystroke stays at the head of the queue, marked as
// half read, so kbhit still reports it and bioskey takes it whole.
//
// cgets stores printable characters (0x20 and above, except 0x7F), erases
// the last one on Backspace, ends on Enter and ignores every other key.
#include "console/keyboard.h"

#include "console/console.h"
#include "console/frontend_ops.h"
#include "console/key_decoder.h"
#include "console/screen.h"

#include <deque>

namespace {

std::deque<uint16_t> queue;
bool head_half_read = false;
unsigned idle_polls = 0;

uint16_t wait_and_take()
{
    keyboard_note_activity();
    frontend_wait_key();
    const uint16_t keystroke = queue.front();
    queue.pop_front();
    head_half_read = false;
    return keystroke;
}

bool poll()
{
    frontend_poll_keys(idle_polls);
    if (!queue.empty()) {
        idle_polls = 0;
        return true;
    }
    ++idle_polls;
    return false;
}

// The cell before the cursor, where the last echoed character stands (the
// echo may have wrapped to the next row).
void step_back()
{
    const int x = screen_cursor_x(), y = screen_cursor_y();
    if (x > 1)
        screen_move_cursor(x - 1, y);
    else if (y > 1)
        screen_move_cursor(SCREEN_COLS, y - 1);
}

} // namespace

void keyboard_add(uint16_t keystroke) { queue.push_back(keystroke); }

bool keyboard_empty() { return queue.empty(); }

void keyboard_clear()
{
    queue.clear();
    head_half_read = false;
    idle_polls = 0;
}

void keyboard_note_activity() { idle_polls = 0; }

void console_push_key(uint16_t keystroke) { keyboard_add(keystroke); }

void console_push_text(const char* text)
{
    for (; *text; ++text)
        keyboard_add(key_for_byte(static_cast<unsigned char>(*text)));
}

int getch()
{
    keyboard_note_activity();
    frontend_wait_key();
    const uint16_t keystroke = queue.front();
    const int ch = keystroke & 0xFF;
    if (ch == 0 && !head_half_read) {
        head_half_read = true;
        return 0;
    }
    wait_and_take();
    return ch ? ch : keystroke >> 8;
}

int kbhit() { return poll() ? 1 : 0; }

int bioskey(int cmd)
{
    if (cmd == 0)
        return wait_and_take();
    if (cmd == 1)
        return poll() ? queue.front() : 0;
    return 0;
}

void console_drop_keys()
{
    // An Esc or a function key whose bytes are still arriving was typed
    // before this call as much as the keys already queued.
    frontend_settle_keys();
    while (kbhit())
        bioskey(0);
}

char* cgets(char* buffer, std::size_t size)
{
    if (size == 0)
        return buffer;
    std::size_t length = 0;
    for (;;) {
        const int ch = wait_and_take() & 0xFF;
        if (ch == '\r')
            break;
        if (ch == '\b') {
            if (length > 0) {
                --length;
                step_back();
                screen_write(" ", 1);
                step_back();
            }
        } else if (ch >= 0x20 && ch != 0x7F && length + 1 < size) {
            const char c = static_cast<char>(ch);
            buffer[length++] = c;
            screen_write(&c, 1);
        }
    }
    buffer[length] = '\0';
    screen_write("\n", 1);
    return buffer;
}
