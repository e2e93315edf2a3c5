// The terminal bell, for machines without a PC speaker: a bell has no pitch
// and no length, so every tone that starts rings it once and silence does
// nothing. It writes BEL to the controlling terminal, beside whatever the
// terminal front end draws (BEL moves no cursor).
#include "console/speaker_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int fd = -1;

bool bell_open(std::string& opened, std::string& error)
{
    if (fd >= 0)
        return true;
    opened = "/dev/tty";
    fd = open(opened.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("no terminal for the bell: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void bell_tone(unsigned hz)
{
    if (fd < 0 || hz == 0)
        return;
    [[maybe_unused]] ssize_t n = write(fd, "\a", 1);
}

void bell_close()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

const speaker_backend speaker_bell = {.name = "bell", .open = bell_open, .tone = bell_tone, .close = bell_close};
