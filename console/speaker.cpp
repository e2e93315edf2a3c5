// sound and nosound over the speaker backend chosen at start-up. Every tone
// is traced, whichever backend plays it. `auto` takes the first that opens
// of a tone input device, the sound card (when built with ALSA) and the
// terminal bell, and says in a notice which one it took. A tone that is still on when the
// process ends is switched off by an exit hook: a PC speaker left on keeps
// sounding after the program is gone.
#include "console/console.h"
#include "console/headless.h"
#include "console/frontend_ops.h"
#include "console/keyboard.h"
#include "console/speaker_backend.h"
#include "console/start.h"

#include "platform/backend_table.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/trace.h"

#include <strings.h>

namespace {

bool none_open(std::string&, std::string&) { return true; }
void none_tone(unsigned) {}
void none_close() {}
const speaker_backend speaker_none = {.name = "none", .open = none_open, .tone = none_tone, .close = none_close};

const speaker_backend* current = &speaker_none;
bool tone_on = false;
bool exit_hook_registered = false;

// The backends a name chooses from; auto tries those before none, in order.
const speaker_backend* const backends[] = {&speaker_pcspkr,
#ifdef M2_SOUND_ALSA
                                           &speaker_alsa,
#endif
                                           &speaker_bell, &speaker_none, nullptr};

// Switches a sounding tone off and closes the backend; the speaker is silent
// until another backend opens.
void close_current()
{
    if (tone_on)
        current->tone(0);
    tone_on = false;
    current->close();
    current = &speaker_none;
}

void silence_at_exit()
{
    exit_hook_registered = false;
    close_current();
}

bool try_open(const speaker_backend* backend, std::string& opened, std::string& error)
{
    close_current();
    if (!backend->open(opened, error))
        return false;
    current = backend;
    if (!exit_hook_registered) {
        process_on_exit(silence_at_exit);
        exit_hook_registered = true;
    }
    return true;
}

} // namespace

void sound(unsigned hz)
{
    keyboard_note_activity();
    frontend_show(); // a beep goes with what the screen shows, the verdict
    if (trace_enabled())
        trace_event("sound", {std::to_string(hz)});
    current->tone(hz);
    tone_on = hz != 0;
}

void nosound()
{
    keyboard_note_activity();
    trace_event("nosound", {});
    current->tone(0);
    tone_on = false;
}

void speaker_use_recorder()
{
    std::string unused;
    try_open(&speaker_recorder, unused, unused);
}

// backend is read here, the rest by the backends it names.
settings_section speaker_settings_keys() { return {"speaker", {"backend", "device"}}; }

bool speaker_start(std::string& error)
{
    const std::string choice = settings_text("speaker", "backend", "auto");
    std::string opened;
    if (strcasecmp(choice.c_str(), "auto") == 0) {
        std::string ignored;
        for (const speaker_backend* const* backend = backends; *backend != &speaker_none; ++backend)
            if ((!(*backend)->may_open || (*backend)->may_open()) && try_open(*backend, opened, ignored)) {
                notice(std::string("speaker: ") + (*backend)->name + " (" + opened + ")");
                return true;
            }
        notice("speaker: none opens; tones are silent");
        return true;
    }
#ifdef M2_SOUND_ALSA
    static const char* const left_out[] = {nullptr};
#else
    static const char* const left_out[] = {"alsa", nullptr};
#endif
    const speaker_backend* backend = backend_find(backends, choice);
    if (!backend) {
        error = backend_not_found(backends, left_out, "PLATFORM.INI [speaker] backend", choice, "backend", "ALSA");
        return false;
    }
    if (try_open(backend, opened, error))
        return true;
    error = "PLATFORM.INI [speaker] backend = " + choice + ": " + error;
    return false;
}
