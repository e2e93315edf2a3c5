// What the terminal front end sends for an update, counted on a
// pseudo-terminal: an update that changes no cell and leaves the cursor
// where it was sends nothing; one that changes a cell or moves the cursor
// sends something. The front end runs in a child process on the pty's
// slave side, one step at a time, while this process reads the master side.
#include "console/console.h"
#include "console/frontend_ops.h"
#include "console/start.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// The model changes of each step, done in the child before it shows them.
struct step {
    const char* what;
    std::function<void()> change;
    bool sends;
};

void put(int x, int y, const char* text)
{
    gotoxy(x, y);
    cputs(text);
}

// Everything the master side holds until it has been quiet for 200 ms.
std::string drain(int master)
{
    std::string got;
    pollfd p{master, POLLIN, 0};
    char buffer[4096];
    while (poll(&p, 1, 200) > 0) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

std::string shown(const std::string& bytes)
{
    std::string text;
    for (unsigned char c : bytes)
        text += c == 0x1B ? std::string("<E>") : c < 0x20 ? "^" + std::string(1, static_cast<char>(c + 64))
                                                           : std::string(1, static_cast<char>(c));
    return text;
}

void run_steps(const char* term, const std::vector<step>& steps)
{
    SCOPED_TRACE(term);
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(master);
        close(go[1]);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        setenv("TERM", term, 1);
        std::string error;
        if (!console_start_terminal(error))
            std::_Exit(2);
        window(1, 1, 80, 25);
        textattr(0x17);
        clrscr();
        put(3, 2, "first screen");
        frontend_show();
        char byte;
        for (const step& s : steps) {
            if (read(go[0], &byte, 1) != 1)
                std::_Exit(3);
            s.change();
            frontend_model_changed();
            frontend_show();
        }
        read(go[0], &byte, 1);
        std::_Exit(0);
    }
    close(slave);
    close(go[0]);
    EXPECT_FALSE(drain(master).empty()) << "the first screen";
    for (const step& s : steps) {
        ASSERT_EQ(write(go[1], "s", 1), 1);
        const std::string bytes = drain(master);
        if (s.sends)
            EXPECT_FALSE(bytes.empty()) << s.what;
        else
            EXPECT_EQ(shown(bytes), "") << s.what << ": sent for nothing";
    }
    ASSERT_EQ(write(go[1], "e", 1), 1);
    drain(master); // the restore at the end
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(master);
    close(go[1]);
}

TEST(TerminalUpdate, AnUpdateThatChangesNothingSendsNothing)
{
    const std::vector<step> steps = {
        {"nothing changed", [] {}, false},
        {"the same text written again, the cursor back where it was", [] { put(3, 2, "first screen"); }, false},
        {"a cell changed", [] { put(3, 2, "First"); }, true},
        {"the same again", [] { put(3, 2, "First"); }, false},
        {"the cursor moved", [] { gotoxy(40, 12); }, true},
        {"the cursor left where it stands", [] { gotoxy(40, 12); }, false},
        {"a cell changed back and forth", [] { put(10, 10, "x"); put(10, 10, " "); gotoxy(40, 12); }, false},
    };
    for (const char* term : {"linux", "xterm", "screen", "tmux-256color"})
        run_steps(term, steps);
}

} // namespace
