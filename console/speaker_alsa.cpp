// Tones through the sound card with ALSA (and so through PipeWire or
// PulseAudio, which serve ALSA's default device): the default PCM, or the one
// PLATFORM.INI [speaker] device names. A thread of its own writes the
// samples, so the station never waits for the sound system: tone() only
// notes the change with its time.
//
// The thread places each change in the sample stream at the time it was
// asked for, shifted by a fixed lead: a sample is computed only once its time
// has passed, so every change that concerns it is known, and the lead of
// samples already written covers the thread's own delays. Tone lengths thus
// come out as the station timed them, and a tone starts at most the lead
// plus one chunk after sound(). Each start and end ramps over a few ms, so
// neither clicks; a change of frequency keeps the wave's phase. After a
// second of silence the stream is drained and stopped until the next tone.
//
// A tone the sound system cannot play (above half the sample rate, a device
// that fails) gets a notice from the station's own thread at its next tone,
// and the station goes on.
#include "console/speaker_backend.h"

#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/settings.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned RATE = 48000;
constexpr double LEAD_MS = 8;
constexpr unsigned CHUNK_FRAMES = RATE / 500; // 2 ms
constexpr double RAMP_MS = 3;
constexpr double IDLE_STOP_MS = 1000;
constexpr double AMPLITUDE = 0.5 * 32767;

struct change {
    double at_ms;
    unsigned hz;
};

snd_pcm_t* pcm = nullptr;
std::thread writer;
std::mutex lock;
std::condition_variable wake;
std::deque<change> changes; // guarded by lock
bool stopping = false;      // guarded by lock
std::string failure;        // guarded by lock: for the station's thread to report

void report_failure(const std::string& what)
{
    std::lock_guard<std::mutex> guard(lock);
    if (failure.empty())
        failure = what;
}

// Writes one chunk, getting the stream going again after an underrun. False
// when the device fails for good.
bool write_chunk(const std::vector<int16_t>& samples)
{
    std::size_t done = 0;
    while (done < samples.size()) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, samples.size() - done);
        if (n < 0)
            n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
        if (n < 0) {
            report_failure(std::string("speaker: alsa: ") + snd_strerror(static_cast<int>(n)) + "; tones are silent");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void sleep_until(double at_ms)
{
    const double left = at_ms - clock_real_ms();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(left * 1000)));
}

// One stream: from the first change that finds the thread idle until a
// second of silence (or the close).
bool play_stream()
{
    if (snd_pcm_prepare(pcm) < 0)
        return false;
    const double frame_ms = 1000.0 / RATE, ramp_step = 1.0 / (RAMP_MS * RATE / 1000);
    const double origin_ms = clock_real_ms() - LEAD_MS; // the time of frame 0
    std::vector<int16_t> samples(CHUNK_FRAMES);
    double phase = 0, step = 0, level = 0, target = 0, silent_since_ms = origin_ms;
    for (unsigned long long frame = 0;; frame += CHUNK_FRAMES) {
        const double chunk_end_ms = origin_ms + static_cast<double>(frame + CHUNK_FRAMES) * frame_ms;
        sleep_until(chunk_end_ms);
        std::deque<change> due;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping)
                return true;
            while (!changes.empty() && changes.front().at_ms <= chunk_end_ms) {
                due.push_back(changes.front());
                changes.pop_front();
            }
        }
        for (unsigned i = 0; i < CHUNK_FRAMES; ++i) {
            const double at_ms = origin_ms + static_cast<double>(frame + i) * frame_ms;
            for (; !due.empty() && due.front().at_ms <= at_ms; due.pop_front()) {
                target = due.front().hz ? 1 : 0;
                if (due.front().hz)
                    step = 2 * std::numbers::pi * due.front().hz / RATE;
            }
            level = target > level ? std::min(target, level + ramp_step) : std::max(target, level - ramp_step);
            samples[i] = static_cast<int16_t>(std::lround(AMPLITUDE * level * std::sin(phase)));
            phase = std::fmod(phase + step, 2 * std::numbers::pi);
        }
        if (!write_chunk(samples))
            return false;
        if (level > 0 || target > 0)
            silent_since_ms = chunk_end_ms;
        else if (chunk_end_ms - silent_since_ms >= IDLE_STOP_MS) {
            std::lock_guard<std::mutex> guard(lock);
            if (changes.empty())
                break;
        }
    }
    snd_pcm_drain(pcm);
    return true;
}

void write_tones()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [] { return stopping || !changes.empty(); });
            if (stopping)
                return;
        }
        if (!play_stream()) {
            // The device is gone: drop what comes; the notice is out.
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [] { return stopping; });
            return;
        }
    }
}

// ALSA's own messages would go to stderr, over the station's screen; its
// errors reach the station as return codes instead.
void keep_quiet(const char*, int, const char*, int, const char*, ...) {}

bool alsa_open(std::string& opened, std::string& error)
{
    if (pcm)
        return true;
    snd_lib_error_set_handler(keep_quiet);
    const std::string device = settings_text("speaker", "device", "default");
    // Opened without waiting, so that a busy device fails at once instead of
    // holding the start; the writer then waits as a player does.
    int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (rc == 0)
        rc = snd_pcm_nonblock(pcm, 0);
    if (rc == 0)
        rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, RATE, 1, 40000);
    if (rc < 0) {
        if (pcm)
            snd_pcm_close(pcm);
        pcm = nullptr;
        error = "cannot open the ALSA device " + device + ": " + snd_strerror(rc);
        return false;
    }
    opened = device;
    stopping = false;
    changes.clear();
    failure.clear();
    writer = std::thread(write_tones);
    return true;
}

void alsa_tone(unsigned hz)
{
    std::string to_report;
    {
        std::lock_guard<std::mutex> guard(lock);
        to_report.swap(failure);
        if (hz >= RATE / 2) {
            to_report = "speaker: " + std::to_string(hz) + " Hz is beyond the sound card's " +
                        std::to_string(RATE / 2 - 1) + " Hz; silent instead";
            hz = 0;
        }
        changes.push_back({clock_real_ms(), hz});
    }
    wake.notify_one();
    if (!to_report.empty())
        notice(to_report);
}

void alsa_close()
{
    if (!pcm)
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_one();
    writer.join();
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    pcm = nullptr;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Opening ALSA's default device reads ALSA's whole configuration and loads
// the plugin of a sound server with its libraries (some 35 of them), only to
// fail where there is neither a server nor a card. So auto first looks for
// a server's socket, a card's playback device or a configuration of the
// user's own, any of which the open may then use.
bool alsa_may_open()
{
    if (settings_text("speaker", "device", "default") != "default")
        return true;
    for (const char* variable : {"PULSE_SERVER", "ALSA_CONFIG_PATH"})
        if (const char* value = std::getenv(variable); value && *value)
            return true;
    const char* home = std::getenv("HOME");
    if (home && exists(std::string(home) + "/.asoundrc"))
        return true;
    if (exists("/etc/asound.conf") || exists("/run/pulse/native"))
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string run = runtime && *runtime ? runtime : "/run/user/" + std::to_string(getuid());
    const char* pulse_runtime = std::getenv("PULSE_RUNTIME_PATH");
    if (exists((pulse_runtime && *pulse_runtime ? std::string(pulse_runtime) : run + "/pulse") + "/native") ||
        exists(run + "/pipewire-0"))
        return true;
    DIR* devices = opendir("/dev/snd");
    if (!devices)
        return false;
    bool playback = false;
    while (const dirent* entry = readdir(devices)) {
        const std::string name = entry->d_name;
        if (name.rfind("pcmC", 0) == 0 && name.back() == 'p')
            playback = true;
    }
    closedir(devices);
    return playback;
}

} // namespace

const speaker_backend speaker_alsa = {
    .name = "alsa", .open = alsa_open, .tone = alsa_tone, .close = alsa_close, .may_open = alsa_may_open};
