// The recording speaker for tests: every tone change with its station time.
#include "console/headless.h"
#include "console/speaker_backend.h"

#include "platform/clock.h"

namespace {

std::vector<tone_event> recorded;

bool recorder_open(std::string&, std::string&)
{
    recorded.clear();
    return true;
}

void recorder_tone(unsigned hz) { recorded.push_back({clock_now_ms(), hz}); }

void recorder_close() {}

} // namespace

const speaker_backend speaker_recorder = {.name = "recorder", .open = recorder_open, .tone = recorder_tone, .close = recorder_close};

const std::vector<tone_event>& speaker_recorded() { return recorded; }
