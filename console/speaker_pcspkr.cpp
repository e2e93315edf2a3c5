// The PC speaker through the kernel's pcspkr input device: a tone is one
// EV_SND/SND_TONE event carrying the frequency, silence the same with 0. The
// device is PLATFORM.INI [speaker] device, by default the driver's stable name.
#include "console/speaker_backend.h"

#include "platform/settings.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr const char* DEFAULT_DEVICE = "/dev/input/by-path/platform-pcspkr-event-spkr";

int fd = -1;

bool pcspkr_open(std::string& error)
{
    if (fd >= 0)
        return true;
    const std::string device = settings_text("speaker", "device", DEFAULT_DEVICE);
    fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + device + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void pcspkr_tone(unsigned hz)
{
    if (fd < 0)
        return;
    input_event event{};
    event.type = EV_SND;
    event.code = SND_TONE;
    event.value = hz > INT_MAX ? INT_MAX : static_cast<int>(hz); // the driver silences what it cannot play
    [[maybe_unused]] ssize_t n = write(fd, &event, sizeof event);
}

void pcspkr_close()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

const speaker_backend speaker_pcspkr = {.name = "pcspkr", .open = pcspkr_open, .tone = pcspkr_tone, .close = pcspkr_close};
