// The end-of-test beeps and the handler's start input. Every tone is followed
// by nosound, so the speaker is off whenever these return.
#include "lib/handler.h"

#include "console/console.h"
#include "dio/dio.h"

namespace {

struct tone {
    unsigned hz;
    unsigned ms;
};

const tone ok_beep[] = {{2100, 200}};
const tone ng_beep[] = {{2100, 200}, {500, 100}, {2100, 200}, {500, 100}};

template <std::size_t N>
void play(const tone (&tones)[N])
{
    for (const auto& t : tones) {
        sound(t.hz);
        delay(t.ms);
        nosound();
    }
}

} // namespace

void handler_eot_signal(uint16_t device_bin)
{
    if (device_bin == 1)
        handler_ok_signal();
    else if (device_bin == 0)
        handler_ng_signal();
}

void handler_ok_signal() { play(ok_beep); }

void handler_ng_signal() { play(ng_beep); }

uint16_t handler_test_signal()
{
    if (inportb(HANDLER_PORT) == 0)
        return 0;
    delay(100);
    return inportb(HANDLER_PORT) != 0 ? 1 : 0;
}
