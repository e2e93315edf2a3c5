// Tones through a tone input device of the kernel: the PC speaker (pcspkr)
// or the beep of a sound codec, any evdev device that takes EV_SND/SND_TONE.
// A tone is one such event carrying the frequency, silence the same with 0.
// PLATFORM.INI [speaker] device names the device, taken as it is; without it
// the first /dev/input/event* that opens and can play tones is used.
#include "console/speaker_backend.h"

#include "platform/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr const char* INPUT_DIR = "/dev/input";

int fd = -1;

bool plays_tones(int device)
{
    unsigned long types = 0, sounds = 0;
    return ioctl(device, EVIOCGBIT(0, sizeof types), &types) >= 0 && (types >> EV_SND & 1) &&
           ioctl(device, EVIOCGBIT(EV_SND, sizeof sounds), &sounds) >= 0 && (sounds >> SND_TONE & 1);
}

std::vector<std::string> event_devices()
{
    std::vector<std::string> paths;
    if (DIR* dir = opendir(INPUT_DIR)) {
        while (const dirent* entry = readdir(dir))
            if (std::strncmp(entry->d_name, "event", 5) == 0)
                paths.push_back(std::string(INPUT_DIR) + "/" + entry->d_name);
        closedir(dir);
    }
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b; // event2 before event10
    });
    return paths;
}

bool pcspkr_open(std::string& opened, std::string& error)
{
    if (fd >= 0)
        return true;
    const std::string named = settings_text("speaker", "device");
    if (!named.empty()) {
        fd = open(named.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            error = "cannot open " + named + ": " + std::strerror(errno);
        opened = named;
        return fd >= 0;
    }
    bool denied = false;
    for (const std::string& path : event_devices()) {
        const int device = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (device < 0) {
            denied = denied || errno == EACCES || errno == EPERM;
            continue;
        }
        if (plays_tones(device)) {
            fd = device;
            opened = path;
            return true;
        }
        close(device);
    }
    error = std::string("no input device in ") + INPUT_DIR + " plays tones" +
            (denied ? " (some may not be opened: tone devices usually need the input group)" : "");
    return false;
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
