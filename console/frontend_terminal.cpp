// The terminal front end: draws the screen model with ncurses and reads the
// keyboard as raw bytes for the key decoder. The only file that includes
// <ncurses.h>, whose macros (getch, clear, move, ...) would clash with the
// console's own names; it therefore talks to the model through screen.h and
// keyboard.h, never console.h.
//
// Drawing keeps a shadow of every cell sent, so that a change costs only the
// cells that differ. A terminal smaller than 80x25 shows a message instead,
// and the screen is drawn whole again once it is large enough. Below the
// screen (row 26), or to its right when there is no row 26, a line shows the
// banner and the latest platform notice; at 80x25 that line lies over row 25,
// which the station's screens leave blank, for as long as the model's row 25
// is blank. The banner also goes into the terminal's title where terminfo
// has a status line.
//
// Waiting for a key sleeps in poll() on the terminal, the stop descriptor and
// a resize pipe: the station uses no CPU while the operator thinks. A program
// that polls kbhit in a loop gets short pauses in the same poll after a few
// empty polls in a row, for the same reason.
//
// Bytes found already waiting in the terminal count as arrived when it was
// last seen empty: a read that ends inside an escape sequence (a full
// buffer) thus gets the rest of it, however long the station took between
// the reads, and an ESC counts alone only once a look at the terminal finds
// nothing more and its delay has passed.
#include "console/frontend_ops.h"
#include "console/headless.h"
#include "console/key_decoder.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "console/start.h"

#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ncurses.h>
#include <term.h>

namespace {

constexpr unsigned IDLE_POLLS_BEFORE_PAUSE = 3;
constexpr int IDLE_PAUSE_MS = 20;
constexpr unsigned char NOTICE_ATTR = 0x0E; // yellow on black

enum class colours { sixteen, eight, none };

bool active = false;
SCREEN* curses_screen = nullptr;
colours colour_mode = colours::none;
struct sigaction old_winch {};
int winch_pipe[2] = {-1, -1};
volatile std::sig_atomic_t resized = 0;

screen_cell shadow[SCREEN_ROWS][SCREEN_COLS];
bool shadow_valid = false;
bool showing_message = false;
std::string banner, latest_notice, drawn_notice, drawn_title;

key_decoder decoder;
double quiet_since_ms = 0; // when the terminal was last seen with no byte waiting
void on_winch(int)
{
    const int saved_errno = errno; // a write to a full pipe would change it
    resized = 1;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(winch_pipe[1], &byte, 1);
    errno = saved_errno;
}

// PC colour numbers (blue first) to curses colour numbers (red first).
constexpr short curses_colour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

void set_up_colours()
{
    colour_mode = colours::none;
    if (!has_colors() || start_color() == ERR)
        return;
    // Pair 0 becomes black on black, so that the pair of a cell is simply
    // computed from its attribute with no pair left out.
    assume_default_colors(COLOR_BLACK, COLOR_BLACK);
    if (COLORS >= 16 && COLOR_PAIRS >= 128) {
        colour_mode = colours::sixteen;
        for (int pair = 1; pair < 128; ++pair) {
            const int fg = pair & 15, bg = pair >> 4;
            init_pair(static_cast<short>(pair), static_cast<short>(curses_colour[fg & 7] + (fg & 8)),
                      curses_colour[bg]);
        }
    } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
        colour_mode = colours::eight;
        for (int pair = 1; pair < 64; ++pair)
            init_pair(static_cast<short>(pair), curses_colour[pair & 7], curses_colour[pair >> 3]);
    }
}

chtype curses_attr(unsigned char attr)
{
    const int fg = attr & 15, bg = (attr >> 4) & 7;
    chtype bits = (attr & 0x80) ? A_BLINK : A_NORMAL;
    switch (colour_mode) {
    case colours::sixteen:
        return bits | COLOR_PAIR(fg + 16 * bg);
    case colours::eight:
        return bits | COLOR_PAIR((fg & 7) + 8 * bg) | ((fg & 8) ? A_BOLD : A_NORMAL);
    case colours::none:
        break;
    }
    return bits | (bg ? A_REVERSE : A_NORMAL) | ((fg & 8) ? A_BOLD : A_NORMAL);
}

// A NUL cell is blank, as on the PC's screen (and in a model nobody has
// drawn on yet).
chtype curses_char(unsigned char ch) { return ch >= 0x20 && ch < 0x7F ? ch : ch == 0 ? ' ' : '?'; }

void draw_too_small()
{
    erase();
    const std::string message[] = {
        "The station needs a terminal of 80 x 25 or larger.",
        "This one is " + std::to_string(COLS) + " x " + std::to_string(LINES) + ": please enlarge it.",
    };
    for (int i = 0; i < 2; ++i) {
        const std::string text = message[i].substr(0, static_cast<std::size_t>(COLS));
        const int row = LINES / 2 - 1 + i, col = (COLS - static_cast<int>(text.size())) / 2;
        if (row >= 0 && row < LINES)
            mvaddstr(row, col, text.c_str());
    }
    leaveok(stdscr, TRUE);
    curs_set(0);
}

// The banner and the latest notice in `room` characters: a banner that
// leaves the notice no room gives up what follows its colon, and a notice
// that still does not fit leads with its reason.
std::string notice_text(std::size_t room)
{
    if (latest_notice.empty())
        return banner;
    std::string shown = banner;
    if (shown.size() + 2 + latest_notice.size() > room)
        shown = shown.substr(0, shown.find(':'));
    if (shown.empty())
        return notice_fitted(latest_notice, room);
    const std::size_t left = room > shown.size() + 2 ? room - shown.size() - 2 : 0;
    return shown + "  " + notice_fitted(latest_notice, left);
}

// Columns right of the screen, after one blank one.
int side_width() { return COLS - (SCREEN_COLS + 1); }

// At 80x25 (and 81x25) the notice line is drawn over row 25 while the model
// leaves that row blank.
bool notice_over_row_25()
{
    if (LINES > SCREEN_ROWS || side_width() >= 1)
        return false;
    const screen_cell* row = screen_row(SCREEN_ROWS);
    for (int x = 0; x < SCREEN_COLS; ++x)
        if (row[x].ch != ' ')
            return false;
    return true;
}

// The notice line outside the screen: row 26 when there is one, else the
// columns right of the screen, one row after the other.
void draw_notice_outside()
{
    const bool below = LINES > SCREEN_ROWS;
    const int col = SCREEN_COLS + 1, width = side_width();
    if (!below && width < 1)
        return;
    const std::string text = notice_text(static_cast<std::size_t>(below ? COLS : width * SCREEN_ROWS));
    if (text == drawn_notice && shadow_valid)
        return;
    drawn_notice = text;
    if (below) {
        attrset(curses_attr(NOTICE_ATTR));
        mvaddnstr(SCREEN_ROWS, 0, text.c_str(), COLS);
        attrset(A_NORMAL);
        clrtoeol();
        return;
    }
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        const std::size_t from = static_cast<std::size_t>(row * width);
        attrset(curses_attr(NOTICE_ATTR));
        if (from < text.size())
            mvaddnstr(row, col, text.c_str() + from, width);
        else
            move(row, col);
        attrset(A_NORMAL);
        clrtoeol();
    }
}

bool has_capability(const char* name)
{
    const char* cap = tigetstr(name);
    return cap && cap != reinterpret_cast<char*>(-1) && *cap;
}

void draw_title()
{
    if (banner == drawn_title)
        return;
    drawn_title = banner;
    if (!has_capability("tsl") || !has_capability("fsl"))
        return;
    putp(tigetstr("tsl"));
    putp(banner.c_str());
    putp(tigetstr("fsl"));
    std::fflush(stdout); // putp goes through stdio, beside ncurses' own buffer
}

void draw()
{
    if (LINES < SCREEN_ROWS || COLS < SCREEN_COLS) {
        if (!showing_message)
            draw_too_small();
        showing_message = true;
        shadow_valid = false;
        refresh();
        return;
    }
    if (showing_message || !shadow_valid) {
        clear();
        showing_message = false;
    }
    // Cells carry their own colours: no attribute of an earlier attrset may
    // add to them (on 8 colours the notice's yellow is bold).
    attrset(A_NORMAL);
    const std::string overlay = notice_over_row_25() ? notice_text(SCREEN_COLS) : std::string();
    for (int y = 0; y < SCREEN_ROWS; ++y) {
        const screen_cell* row = screen_row(y + 1);
        for (int x = 0; x < SCREEN_COLS; ++x) {
            screen_cell cell = row[x];
            if (y == SCREEN_ROWS - 1 && static_cast<std::size_t>(x) < overlay.size())
                cell = {static_cast<unsigned char>(overlay[static_cast<std::size_t>(x)]), NOTICE_ATTR};
            screen_cell& drawn = shadow[y][x];
            if (shadow_valid && drawn.ch == cell.ch && drawn.attr == cell.attr)
                continue;
            mvaddch(y, x, curses_char(cell.ch) | curses_attr(cell.attr));
            drawn = cell;
        }
    }
    draw_notice_outside();
    draw_title();
    shadow_valid = true;
    leaveok(stdscr, FALSE);
    curs_set(1);
    move(screen_cursor_y() - 1, screen_cursor_x() - 1);
    refresh();
}

void take_resize()
{
    char drain[32];
    while (read(winch_pipe[0], drain, sizeof drain) > 0) {
    }
    if (!resized)
        return;
    resized = 0;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    shadow_valid = false;
    showing_message = false;
    draw();
}

void take_keys(const std::vector<uint16_t>& keys)
{
    for (uint16_t keystroke : keys)
        keyboard_add(keystroke);
}

void read_terminal(double arrived_ms)
{
    char bytes[256];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // The terminal is gone (hang-up): no key will ever come, so stop as
        // the hang-up signal asks to.
        process_request_stop(SIGHUP);
        process_check_stop();
        return;
    }
    std::vector<uint16_t> keys;
    decoder.feed(std::string_view(bytes, static_cast<std::size_t>(n)), arrived_ms, keys);
    take_keys(keys);
}

bool terminal_readable(const pollfd& fd) { return (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// The terminal was just seen empty: an ESC whose delay has passed counts
// alone. True when that gave a key.
bool seen_empty(double now_ms)
{
    quiet_since_ms = now_ms;
    std::vector<uint16_t> keys;
    decoder.expire(now_ms, keys);
    take_keys(keys);
    return !keys.empty();
}

// One wait of at most `timeout_ms` (negative: no limit other than the Esc
// delay) for bytes, a resize or a stop request. Bytes already waiting are
// read at once, with no wait.
void wait_once(int timeout_ms)
{
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {process_wake_fd(), POLLIN, 0}, {winch_pipe[0], POLLIN, 0}};
    double arrived = quiet_since_ms;
    int ready = poll(fds, 3, 0);
    if (ready >= 0 && !terminal_readable(fds[0])) {
        const bool took = seen_empty(clock_real_ms());
        const double deadline = decoder.deadline_ms();
        if (deadline >= 0) {
            const int esc_left = std::max(0, static_cast<int>(std::ceil(deadline - quiet_since_ms)));
            timeout_ms = timeout_ms < 0 ? esc_left : std::min(timeout_ms, esc_left);
        }
        if (ready == 0 && timeout_ms != 0 && !took) {
            ready = poll(fds, 3, timeout_ms);
            arrived = clock_real_ms();
            if (ready >= 0 && !terminal_readable(fds[0]))
                seen_empty(arrived);
        }
    }
    process_check_stop();
    if (ready > 0 && (fds[2].revents & POLLIN))
        take_resize();
    if (ready > 0 && terminal_readable(fds[0]))
        read_terminal(arrived);
}

void terminal_show()
{
    if (resized)
        take_resize();
    draw();
}

void terminal_wait_key()
{
    while (keyboard_empty())
        wait_once(-1);
}

void terminal_poll_keys(unsigned idle_polls)
{
    wait_once(idle_polls >= IDLE_POLLS_BEFORE_PAUSE ? IDLE_PAUSE_MS : 0);
}

void terminal_settle_keys()
{
    wait_once(0);
    while (decoder.deadline_ms() >= 0) // at most the Esc delay
        wait_once(-1);
}

void terminal_notice(const std::string& text)
{
    latest_notice = text;
    draw();
}

void terminal_restore()
{
    if (!active)
        return;
    active = false;
    // A station stopped by SIGTTIN or SIGTTOU may stand in the background:
    // with SIGTTOU held back, the terminal takes its modes all the same.
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    endwin();
    // A terminal without an alternate screen (the Linux console) would keep
    // the station's last screen under the shell's output.
    if (!has_capability("smcup") && has_capability("clear")) {
        putp(tigetstr("clear"));
        std::fflush(stdout);
    }
    notice_set_sink(nullptr); // after the clear: it may print a standing alarm
    sigprocmask(SIG_SETMASK, &before, nullptr);
    delscreen(curses_screen);
    curses_screen = nullptr;
    sigaction(SIGWINCH, &old_winch, nullptr);
    frontend_use(&frontend_headless);
}

const frontend_ops frontend_terminal = {
    .show = terminal_show,
    .wait_key = terminal_wait_key,
    .poll_keys = terminal_poll_keys,
    .settle_keys = terminal_settle_keys,
    .stop = terminal_restore,
};

// Flow control would let Ctrl+S freeze the screen and swallow Ctrl+S and
// Ctrl+Q: the station takes every key itself. So it does Ctrl+Z and Ctrl+\,
// whose signals would suspend or kill it with the supply on; Ctrl+C stays
// the stop key, whose signal ends in the safe state.
void switch_off_flow_control_and_signal_keys()
{
    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    mode.c_cc[VSUSP] = _POSIX_VDISABLE;
    mode.c_cc[VQUIT] = _POSIX_VDISABLE;
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    def_prog_mode();
}

} // namespace

namespace {
termios kept_modes{};
bool modes_kept = false;
} // namespace

void console_keep_terminal_modes() { modes_kept = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &kept_modes) == 0; }

void console_give_terminal_back()
{
    if (!modes_kept)
        return;
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &kept_modes);
    // The screen as endwin leaves it: plain colours, the cursor shown, the
    // keypad back in its normal mode, out of the alternate screen (or
    // cleared where there is none).
    int failure = 0;
    if (isatty(STDOUT_FILENO) && setupterm(nullptr, STDOUT_FILENO, &failure) == OK) {
        for (const char* name : {"sgr0", "cnorm", "rmkx", "rmcup"})
            if (has_capability(name))
                putp(tigetstr(name));
        if (!has_capability("smcup") && has_capability("clear"))
            putp(tigetstr("clear"));
        std::fflush(stdout);
        del_curterm(cur_term);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool console_start_terminal(std::string& error)
{
    if (active)
        return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        error = "the console needs a terminal: standard input and output are not one";
        return false;
    }
    const char* type = std::getenv("TERM");
    if (!type || !*type) {
        error = "the console needs a terminal: TERM is not set";
        return false;
    }
    if (winch_pipe[0] < 0 && pipe2(winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot start the terminal: ") + std::strerror(errno);
        return false;
    }
    // Our resize handler goes in first, so that ncurses installs none of its own.
    struct sigaction winch {};
    winch.sa_handler = on_winch;
    sigemptyset(&winch.sa_mask);
    sigaction(SIGWINCH, &winch, &old_winch);
    curses_screen = newterm(type, stdout, stdin);
    if (!curses_screen) {
        sigaction(SIGWINCH, &old_winch, nullptr);
        error = std::string("the console cannot drive this terminal (TERM=") + type + ")";
        return false;
    }
    set_term(curses_screen);
    // Every cell is sent with its own colours, never erased in the terminal's
    // current background: terminals and their captures disagree on that
    // erase (tmux leaves such cells out of a capture).
    back_color_erase = FALSE;
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    typeahead(-1); // ncurses must never read the keyboard: the decoder does
    set_up_colours();
    switch_off_flow_control_and_signal_keys();

    active = true;
    shadow_valid = false;
    showing_message = false;
    decoder = key_decoder{};
    quiet_since_ms = clock_real_ms();
    drawn_title.clear();
    static bool at_exit_registered = false;
    if (!at_exit_registered) {
        std::atexit(terminal_restore); // also a direct std::exit gives the terminal back
        at_exit_registered = true;
    }
    process_on_exit(terminal_restore);
    frontend_use(&frontend_terminal);
    notice_set_sink(terminal_notice);
    draw();
    return true;
}

void console_set_banner(const std::string& text)
{
    banner = text;
    if (active)
        draw();
}
