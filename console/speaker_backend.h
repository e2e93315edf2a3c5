// What a speaker backend does: open its device (naming it in `opened`, or
// saying in `error` why not), sound a tone (0: silence), close. One const
// table per backend, chosen by name in speaker.cpp.
#pragma once

#include <string>

struct speaker_backend {
    const char* name;
    bool (*open)(std::string& opened, std::string& error);
    void (*tone)(unsigned hz);
    void (*close)();
    // For auto: a cheap look whether open() can succeed at all, where
    // opening costs much more than looking. nullptr: open() is tried.
    bool (*may_open)() = nullptr;
};

extern const speaker_backend speaker_recorder;
extern const speaker_backend speaker_pcspkr;
extern const speaker_backend speaker_bell;
#ifdef M2_SOUND_ALSA
extern const speaker_backend speaker_alsa;
#endif
